# Seconds the longest discovered tests take on two cores, read by ctest once the tests are listed
# (the end-to-end tests' costs are set beside their targets).
set_tests_properties(Soak.ManyTurnsAndRunsLeaveMemoryFilesThreadsAndChildrenWhereTheyWere PROPERTIES COST 160)
set_tests_properties(EngineRealAdapter.WholeSessionAgainstAFakeModel PROPERTIES COST 25)
