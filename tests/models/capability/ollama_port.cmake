# Runs after test discovery: the probes on the Ollama stand-in hold its port.
set_tests_properties(OllamaProbe.TheBodiesGoToTheFixedAddress OllamaProbe.RefusalsComeBeforeAnyRequest
                     PROPERTIES RESOURCE_LOCK ollama-port)
