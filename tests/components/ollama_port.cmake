# Runs after test discovery: the tests that bind 127.0.0.1:11434 take turns
# with every other test that does.
set_tests_properties(OllamaModelNames.FromTheStandInsTagList PROPERTIES RESOURCE_LOCK ollama-port)
set_tests_properties(AgentComponentCommands.ProviderAgainstTheOllamaStandIn PROPERTIES RESOURCE_LOCK ollama-port)
