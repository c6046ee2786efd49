# Tests that start the real llama-server.
set_tests_properties(
  FrontLlamaServer.ProseAnswerIsADirectReply
  FrontLlamaServer.CompactionSchemaIsAcceptedAsResponseFormat
  FrontPromptLlamaServer.BuiltPromptIsAnsweredAndItsUsageMeasured
  FrontPromptTemplates.TheStateRendersRightBeforeTheNewestUserText
  AgentModelLlamaServer.AcceptsTheToolsMeasuresThePromptAndStopsAtTheOutputLimit
  ToolLoopLlamaServer.TheServerTakesTheLoopsRequestAndTheTinyModelRunsIntoItsOutputLimit
  PROPERTIES LABELS integration)
# Waits out the registry resolver's 20-second time-out.
set_tests_properties(RegistryResolverTest.AStalledRegistryIsNetworkUnavailable PROPERTIES LABELS slow)
# Waits out the runner's own 20-second time-out for git.
set_tests_properties(ValidationRunner.TimedOutRunEvents PROPERTIES LABELS slow)
set_tests_properties(Guardrails.SlowAHangingTestStallsNoOtherCommand PROPERTIES LABELS slow)
# Hold the Ollama stand-in's fixed port.
set_tests_properties(ProviderRows.ALocalModelFileIsDetectedWithoutAskingOllama OllamaTagsListing.AnswersRefusalsAndSilence
                     PROPERTIES RESOURCE_LOCK ollama-port)
