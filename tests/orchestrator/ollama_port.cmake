set_tests_properties(FrontTurn.KeepAliveFollowsTheResourcePolicyExactly PROPERTIES RESOURCE_LOCK ollama-port)
# Starts the real llama-server.
set_tests_properties(FrontLlamaServerTurn.AgentModeStartsTheModelAndTakesItsWindowFromProps PROPERTIES LABELS integration)
# The task evaluations that reach the Ollama listing.
set_tests_properties(TaskEvaluation.MultitaskAndABlankWorkspaceNeverRunTheLoop
                     TaskEvaluation.NothingListeningOnTheOllamaPortIsAnEmptyList
                     TaskEvaluation.APreparedEntryOutlivesTheEvaluationAndACancelFirstIsKept
                     OllamaTaskEvaluation.TheListingDecidesWhetherTheNativeAgentHasItsModel
                     OllamaTaskEvaluation.AListedModelPassesItsProbeThenHasNoWindow
                     OllamaTaskEvaluation.AModelThatFailsItsProbeIsAPreflightAnswer
                     OllamaTaskEvaluation.ASilentListingIsBoundedAndACancelEndsItsWait
                     OllamaTaskEvaluation.ACancelEndsTheWaitOnAHangingCapabilityProbe
                     PROPERTIES RESOURCE_LOCK ollama-port)
