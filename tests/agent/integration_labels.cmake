# Tests that start the real llama-server.
set_tests_properties(
  FrontLlamaServer.ProseAnswerIsADirectReply
  FrontLlamaServer.CompactionSchemaIsAcceptedAsResponseFormat
  PROPERTIES LABELS integration)
