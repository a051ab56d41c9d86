// The on-demand roads built for simdjson's haswell kernel: this file alone
// is built with -march=haswell, into a library whose inline code stays its
// own (hidden), so that nothing built for AVX2 runs where the benchmark
// only checks first whether the processor has it.

#include "bench/ondemand/roads.hpp"

#if !SIMDJSON_CAN_ALWAYS_RUN_HASWELL
#error "the haswell roads are built for the haswell kernel"
#endif

#define QM_ROAD extern "C" __attribute__((visibility("default")))

QM_ROAD void qm_ondemand_records_haswell(const simdjson::padded_string* text,
                                          std::vector<quillmarsh::bench::Account>* out) {
  static simdjson::ondemand::parser parser;
  *out = quillmarsh::bench::ondemand_records(parser, *text);
}

QM_ROAD void qm_ondemand_registry_records_haswell(const simdjson::padded_string* text,
                                                   std::vector<quillmarsh::account_service::DeviceAccountRecord>* out) {
  static simdjson::ondemand::parser parser;
  *out = quillmarsh::bench::ondemand_registry_records(parser, *text);
}
