# Tests that start the real llama-server.
set_tests_properties(
  TokenCountsServer.CountsThroughTheToolEqualTheServersOwnAndFallBackOnceItStops
  TokenCountsServer.AChatPromptIsTheTemplatedTextCounted
  TokenCountsServer.CompactionFitsTheMeasuredPromptNotTheEstimate
  PROPERTIES LABELS integration)
# The diagnostic's whole run on the real llama-server.
set_tests_properties(ModelDiagnosticTool.AnIdleMachineIsCalibratedWithTheKvTrial PROPERTIES LABELS integration)
