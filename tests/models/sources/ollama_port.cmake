# Runs after test discovery: the pull through the commands holds the Ollama stand-in's port.
set_tests_properties(SourceCommandsIpc.AModelIsPulledFromTheOllamaStandIn PROPERTIES RESOURCE_LOCK ollama-port)
