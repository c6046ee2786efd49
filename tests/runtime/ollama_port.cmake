# Runs after test discovery. The tests that bind or expect 127.0.0.1:11434
# (the Ollama stand-in, or nothing listening there) take turns.
set_tests_properties(
  OllamaCommands.ChatAnswersTheReplyTextAndSendsTheFixedBody
  OllamaCommands.ChatRefusalsKeepTheirTexts
  OllamaCommands.ListsPassTheServersAnswerThrough
  OllamaCommands.UnloadSendsTheKeepAliveZeroBody
  OllamaCommands.ASilentServerReleasesTheListRequestAfterTwentySeconds
  OllamaCommands.ACancelledChatStopsTheStandInsWait
  OllamaSilent.EveryRequestEndsWithTheClientsConnectionText
  RoleChat.OllamaIsAlwaysTheLocalServer
  ModelListing.ResourceCommandsPassOllamasAnswerThrough
  ModelListing.AnOllamaThatFailsGivesTheCodeOfItsFailure
  PROPERTIES RESOURCE_LOCK ollama-port)

# This server runs from the package folder whose path carries the managed
# runtime's mark, with a model named like every other test's: another test
# process's leftover scan for that file name may take it for its own. It
# runs alone.
set_tests_properties(LaunchServer.TheDevPackageBesideTheToolServesWithoutAnySetting PROPERTIES RUN_SERIAL TRUE)
