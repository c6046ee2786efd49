# Tests that start the real llama-server.
set_tests_properties(
  TokenCountsServer.CountsThroughTheToolEqualTheServersOwnAndFallBackOnceItStops
  TokenCountsServer.AChatPromptIsTheTemplatedTextCounted
  PROPERTIES LABELS integration)
