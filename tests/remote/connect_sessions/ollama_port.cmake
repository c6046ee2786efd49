# Runs after test discovery. An agent task's provider detection asks
# 127.0.0.1:11434: these tests take turns with the Ollama stand-in's.
set_tests_properties(
  RemoteAgentDocker.ReadToolsRunAndChangeToolsAskForConfirmation
  RemoteAgentDocker.NoDockerToolsWithoutDocker
  RemoteAgentReads.TheModelIsHandedTheRemoteFileAndTheRefusals
  RemoteAgentReads.AReadThatFailsLeavesTheProfileConnected
  RemoteAgentReads.AConnectionThatFailsMarksTheProfileDisconnected
  RemoteAgentReads.AProfileNeverConnectedIsDisconnected
  RemoteAgentReads.AProfileRemovedAfterConnectingIsMarkedDisconnected
  RemoteAgentReads.AdminToolsPreviewAndTouchNothing
  RemoteAgentReads.AdminToolsOfADisconnectedProfileLookAtNoArgument
  PROPERTIES RESOURCE_LOCK "mvd_sshd_users;ollama-port")
