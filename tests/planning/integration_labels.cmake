# Tests that start the real llama-server.
set_tests_properties(PlannedLaunch.AStartedModelKeepsItsPlansSignature PROPERTIES LABELS integration)
