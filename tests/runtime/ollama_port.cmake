# Runs after test discovery: the tests that bind or expect 127.0.0.1:11434
# (the Ollama stand-in, or nothing listening there) take turns.
set_tests_properties(
  OllamaCommands.ChatAnswersTheReplyTextAndSendsTheFixedBody
  OllamaCommands.ChatRefusalsKeepTheirTexts
  OllamaCommands.ListsPassTheServersAnswerThrough
  OllamaCommands.UnloadSendsTheKeepAliveZeroBody
  OllamaCommands.ASilentServerReleasesTheListRequestAfterTwentySeconds
  OllamaCommands.ACancelledChatStopsTheStandInsWait
  OllamaSilent.EveryRequestEndsWithTheClientsConnectionText
  PROPERTIES RESOURCE_LOCK ollama-port)
