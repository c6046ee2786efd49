# Runs after test discovery: the runner's servers take the fixed benchmark
# ports 18141 and 18142, and two of these tests start the real llama-server.
set_tests_properties(
  BenchRunnerPorts.ServersThatFail
  BenchRunnerPorts.ATakenPortLaunchesNothing
  BenchRunnerPorts.ToolCheckOnTheSecondPort
  BenchRunnerPorts.RefusedVariantsAndAMissingBuild
  BenchRunnerPorts.CancelDuringTheWaitKeepsWhatWasMeasured
  BenchRunnerPorts.AShutdownEndsTheWorker
  BenchRunnerPorts.SaveReplacesTheSameKeyAndDropsNamelessPaths
  BenchRunnerPorts.WithoutAGpuTheRunFailsAtOnce
  BenchRunnerLlamaServer.StandardRunKeepsTheServersOwnFigures
  BenchRunnerLlamaServer.AdvancedRunAddsTheTuningVariants
  PROPERTIES RESOURCE_LOCK bench-ports)
set_tests_properties(
  BenchRunnerLlamaServer.StandardRunKeepsTheServersOwnFigures
  BenchRunnerLlamaServer.AdvancedRunAddsTheTuningVariants
  PROPERTIES LABELS integration)
