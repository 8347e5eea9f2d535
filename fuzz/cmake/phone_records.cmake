# The readers alone, without the rest of core (whose media part clang cannot build against
# libstdc++ 12's std::expected).
set(core_src ${PROJECT_SOURCE_DIR}/core/src)
pelko_fuzzer(phone_records
  SOURCES phone_records.cpp ${core_src}/ask.cpp ${core_src}/phone.cpp ${core_src}/kept.cpp
          ${core_src}/relay_address.cpp
  DEPS base os)
target_include_directories(fuzz_phone_records PRIVATE ${PROJECT_SOURCE_DIR}/core/include ${core_src})
