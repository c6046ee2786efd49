# Tests that start the real llama-server.
set_tests_properties(
  CalibratedLaunch.ARecordRecommending2048SetsTheRealServersContext
  ContextFillLlamaServer.FillsTheContextAndTakesTheServersTimings
  LoopbackExchangeLlamaServer.SameBodiesAsTheHttpClient
  PROPERTIES LABELS integration)
