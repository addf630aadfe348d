// The JSON of one set-point exchange on this machine: writing the request document and
// reading the reply's five members, with jsoncpp (a Json::Value, the compact writer,
// the reply parser) and with the worker's own writer and reader, interleaved in one
// run. CPU time of this thread per document, the best of several rounds.
//
//   bench_json_codec [--rounds N]   (default 7 rounds of 20000 documents each way)

#include "engine/workers.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kDocuments = 20000;

double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// CPU µs per call of `work(i)`, over kDocuments calls.
template <class Work>
double per_document_us(Work&& work) {
  const double started = thread_seconds();
  for (int i = 0; i < kDocuments; ++i) work(i);
  return (thread_seconds() - started) * 1e6 / kDocuments;
}

// Keeps the compiler from dropping a result.
volatile std::size_t g_sink = 0;

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  PositionControlWorker worker{Json::Value(Json::objectValue)};
  Json::CompactWriter writer;
  Talvex::PositionControlRequest request{};
  request.target = "Joint_1";
  request.reply_enable = true;
  const auto set_point = [&](int i) {
    request.position = 0.001f * static_cast<float>(i);
    request.velocity_ff = -0.5f + 1e-4f * static_cast<float>(i);
    request.current_ff = 0.25f;
  };
  const std::string reply = R"({"current":0.25,"current_id":17,"position":1.234,"status":"OK","velocity":-0.5})";
  Talvex::PositionControlResponse response;

  double best[4] = {1e9, 1e9, 1e9, 1e9};
  for (int round = 0; round < rounds; ++round) {
    const double times[4] = {
        per_document_us([&](int i) {
          set_point(i);
          g_sink = g_sink + writer.write(worker.message_to_request_json(request)).size();
        }),
        per_document_us([&](int i) {
          set_point(i);
          g_sink = g_sink + worker.message_to_request_text(request, writer).size();
        }),
        per_document_us([&](int) {
          g_sink = g_sink + (worker.read_json_document(request, reply, response) == nullptr) + response.status.size();
        }),
        per_document_us([&](int) {
          g_sink = g_sink + worker.response_text_to_message(request, reply, response) + response.status.size();
        }),
    };
    for (int k = 0; k < 4; ++k) best[k] = std::min(best[k], times[k]);
  }
  printf("json_codec: set-point document, CPU us per document, best of %d rounds of %d\n", rounds, kDocuments);
  printf("  write  jsoncpp %.3f  own %.3f\n", best[0], best[1]);
  printf("  read   jsoncpp %.3f  own %.3f\n", best[2], best[3]);
  printf("  both   jsoncpp %.3f  own %.3f\n", best[0] + best[2], best[1] + best[3]);
  return 0;
}
