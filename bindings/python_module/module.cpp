#include <nanobind/nanobind.h>

NB_MODULE(vantrel_scheduler_ext, m) {
  m.doc() = "Request and KV-cache scheduler of an LLM inference server";
}
