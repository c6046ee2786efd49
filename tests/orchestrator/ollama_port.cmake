set_tests_properties(FrontTurn.KeepAliveFollowsTheResourcePolicyExactly
                     RoleContextOptionsTest.OllamaOffersTheSizesUpToTheTrainedContext PROPERTIES RESOURCE_LOCK ollama-port)
# Starts the real llama-server.
set_tests_properties(FrontLlamaServerTurn.AgentModeStartsTheModelAndTakesItsWindowFromProps PROPERTIES LABELS integration)
# The task evaluations that reach the Ollama listing.
set_tests_properties(TaskEvaluation.MultitaskAndABlankWorkspaceNeverRunTheLoop
                     TaskEvaluation.NothingListeningOnTheOllamaPortIsAnEmptyList
                     TaskEvaluation.AnUnreadableRuntimeSelectionIsTheAnswer
                     TaskEvaluation.APreparedEntryOutlivesTheEvaluationAndACancelFirstIsKept
                     OllamaTaskEvaluation.TheListingDecidesWhetherTheNativeAgentHasItsModel
                     OllamaTaskEvaluation.AListedModelPassesItsProbeThenRunsInTheWindowTheProgramChose
                     OllamaTaskEvaluation.TheDiscussionRoleGetsTheWindowTheProgramSendsWithinTheTrainedContext
                     TaskEvaluation.AModelProvedOnAnEndpointIsTheNativeAgentsAndRunsInTheServersWindow
                     OllamaTaskEvaluation.AModelThatFailsItsProbeIsAPreflightAnswer
                     OllamaTaskEvaluation.ASilentListingIsBoundedAndACancelEndsItsWait
                     OllamaTaskEvaluation.ACancelEndsTheWaitOnAHangingCapabilityProbe
                     PROPERTIES RESOURCE_LOCK ollama-port)
# A task run's provider detection asks the Ollama port.
set_tests_properties(TaskRun.TheScriptedModelReadsTheFileAndAnswers
                     TaskRun.TheScriptedModelReadsThenProposesAPatch
                     TaskRun.AForcedTurnAnsweredWithoutTheToolIsAPreflightFailure
                     PROPERTIES RESOURCE_LOCK ollama-port)
