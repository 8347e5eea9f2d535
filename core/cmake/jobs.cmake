# Recent jobs: the job ids, answers and tickets that tie the assistant's reports to phones.
target_sources(core PRIVATE src/jobs.cpp)
target_sources(core_tests PRIVATE tests/jobs_test.cpp)
