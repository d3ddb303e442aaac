// Micro-benchmarks of the work the app does per request, beside the bare
// operation each one wraps where there is one to compare with.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/help.h"
#include "app/routes.h"
#include "backend/identity.h"
#include "backend/signer.h"
#include "base/context.h"
#include "ipc/frame.h"
#include "ipc/server.h"
#include "ipc/stream.h"
#include "json/json.h"
#include "payloads.h"

namespace {

using namespace wayfern;

// Serves the same bytes again after each Rewind, as a socket would deliver
// one frame per request.
class ReplayStream : public ipc::Stream {
 public:
  explicit ReplayStream(std::string data) : data_(std::move(data)) {}
  void Rewind() { at_ = 0; }
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - at_);
    memcpy(buf, data_.data() + at_, k);
    at_ += k;
    return k;
  }
  Error Write(const char*, size_t) override { return Error::New("read only"); }

 private:
  std::string data_;
  size_t at_ = 0;
};

class DiscardStream : public ipc::Stream {
 public:
  Result<size_t> Read(char*, size_t) override { return size_t{0}; }
  Error Write(const char* buf, size_t n) override {
    benchmark::DoNotOptimize(buf);
    written += n;
    return Error();
  }
  size_t written = 0;
};

std::string Frame(std::string_view body) {
  const auto header = ipc::EncodeFrameHeader(static_cast<uint32_t>(body.size()));
  std::string out(header.data(), header.size());
  out.append(body);
  return out;
}

// The answer to wayfern.help as the serve loop gets it: from dispatchOne,
// with the help Handler the app registers.
ipc::Answer HelpAnswer() {
  ipc::Dispatcher d;
  d.Register("wayfern.help", app::helpHandler("1.4.2", "https://broker.example.test/io.orvel.wayfern"));
  ipc::Envelope req;
  req.Type = ipc::kTypeReq;
  req.ReqID = "1";
  req.Method = "wayfern.help";
  return ipc::dispatchOne(Context::Background(), d, req);
}

// An ask payload as an agent writes it: a few fields, one nested object,
// some characters that the body encoding escapes.
constexpr std::string_view kAskPayload =
    R"({"task": "find the latest <b>10-K</b> filing & its exhibits", "site": "sec.gov",)"
    R"( "variants": {"role": "analyst", "auth_state": "logged_in", "locale": "en-US"},)"
    R"( "scopeHint": "/edgar/search", "trace": 7, "budget": 1.50})";

// Pretty-printed JSON of exactly 4 KiB: nested objects and arrays, numbers
// as written, strings with characters that compaction escapes.
std::string Payload4KiB() {
  std::string out = "{\n  \"items\": [\n";
  for (int i = 0;; ++i) {
    std::string item = "    {\n      \"id\": " + std::to_string(i) + ",\n      \"name\": \"step <" +
                       std::to_string(i) +
                       "> & co\",\n      \"ok\": true,\n      \"weights\": [1.50, -2e3, 0],\n"
                       "      \"note\": \"plain words that need no escaping at all\"\n    },\n";
    if (out.size() + item.size() + 8 > 4096) break;
    out += item;
  }
  out += "    null\n  ]";
  while (out.size() < 4096 - 2) out += ' ';
  out += "\n}";
  return out;
}

void BM_ReadFrameSmallRequest(benchmark::State& state) {
  ReplayStream in(Frame(R"({"type":"req","req_id":"1","method":"wayfern.help"})"));
  for (auto _ : state) {
    in.Rewind();
    Result<ipc::Envelope> env = ipc::ReadFrame(in);
    if (!env.ok()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(env);
  }
}
BENCHMARK(BM_ReadFrameSmallRequest);

// The help answer as the app writes it (its payload marked compact), and the
// same bytes as a payload that is checked and compacted on every write, as
// any other Handler's is.
void BM_WriteFrameHelpAnswer(benchmark::State& state, bool marked) {
  ipc::Answer answer = HelpAnswer();
  if (!answer.state.compact) state.SkipWithError("the help payload is not marked compact");
  answer.state.compact = marked;
  DiscardStream out;
  for (auto _ : state) {
    if (ipc::WriteFrame(out, answer.env, answer.state)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(out.written));
}
BENCHMARK_CAPTURE(BM_WriteFrameHelpAnswer, marked, true);
BENCHMARK_CAPTURE(BM_WriteFrameHelpAnswer, checked, false);

void BM_CompactPayload4KiB(benchmark::State& state) {
  const std::string payload = Payload4KiB();
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (json::AppendCompact(out, payload)) state.SkipWithError("not valid");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_CompactPayload4KiB);

// The fastest of the repetitions (--benchmark_repetitions=N): on a shared
// machine the neighbours only ever add time, so the minimum moves least
// between runs, and two builds compare best by it. (The statistic is taken
// of every column: in the "_min" row, bytes_per_second is the lowest rate,
// not the rate of the fastest repetition.)
double Fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// The large documents of the forwarding benchmarks: checking an ask payload
// and compacting a broker's answer, the passes that grow with their size.
void BM_CheckAsk(benchmark::State& state) {
  const std::string payload = bench::AskPayload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    if (json::Check(payload)) state.SkipWithError("not valid");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_CheckAsk)->Arg(65536)->Arg(524288)->ComputeStatistics("min", Fastest);

void BM_CompactAnswer(benchmark::State& state) {
  const std::string answer = bench::AnswerDocument(static_cast<size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (json::AppendCompact(out, answer)) state.SkipWithError("not valid");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_CompactAnswer)->Arg(800000)->ComputeStatistics("min", Fastest);

void BM_AskFieldsAndBody(benchmark::State& state) {
  for (auto _ : state) {
    Result<app::FieldMap> fields = app::objectFields(kAskPayload);
    Result<std::string> body = app::EncodeBody(*fields);
    if (!body.ok()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_AskFieldsAndBody);

// The JSON work of a large ask, from the request frame to the broker's body,
// as the app does it: the frame read, checked, split and compacted in one
// pass, the payload's fields taken from that split, the body encoded.
void BM_AskFrameToBody(benchmark::State& state) {
  const std::string payload = bench::AskPayload(static_cast<size_t>(state.range(0)));
  ReplayStream in(Frame(bench::AskFrameBody(payload.size())));
  for (auto _ : state) {
    in.Rewind();
    ipc::PayloadState split;
    Result<ipc::Envelope> env = ipc::ReadFrame(in, &split);
    if (!env.ok()) state.SkipWithError("read failed");
    app::FieldMap compact;
    Result<app::FieldMap> fields = app::PayloadFields(*env, split, compact);
    if (!fields.ok()) state.SkipWithError("split failed");
    Result<std::string> body = app::EncodeBody(*fields, compact);
    if (!body.ok()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_AskFrameToBody)->Arg(65536)->Arg(524288)->ComputeStatistics("min", Fastest);

// The same for an ask of many small members (1 MB of them: about 90,000),
// and beside it the plain way: the frame read whole, decoded, and the
// payload's members found by the plain scan, each value compacted on its way
// into the body.
Result<ipc::Envelope> ReadFramePlain(ipc::Stream& in) {
  char header[ipc::kFrameHeaderSize];
  if (Error err = ipc::ReadFull(in, header, sizeof header)) return err;
  std::string body(ipc::DecodeFrameHeader(header), '\0');
  if (Error err = ipc::ReadFull(in, body.data(), body.size())) return err;
  return ipc::UnmarshalEnvelope(body);
}

void BM_CrowdedAskFrameToBody(benchmark::State& state) {
  const std::string payload = bench::CrowdedAskPayload(static_cast<size_t>(state.range(0)));
  const std::string body = R"({"type":"req","req_id":"1","method":"wayfern.ask","payload":)" + payload + "}";
  ReplayStream in(Frame(body));
  const bool plain = state.range(1) != 0;
  for (auto _ : state) {
    in.Rewind();
    ipc::PayloadState split;
    Result<ipc::Envelope> env = plain ? ReadFramePlain(in) : ipc::ReadFrame(in, &split);
    if (!env.ok()) state.SkipWithError("read failed");
    app::FieldMap compact;
    Result<app::FieldMap> fields = app::PayloadFields(*env, split, compact);
    if (!fields.ok()) state.SkipWithError("split failed");
    Result<std::string> out = app::EncodeBody(*fields, compact);
    if (!out.ok()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_CrowdedAskFrameToBody)
    ->ArgNames({"bytes", "plain"})
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", Fastest);

// The request that the signature benchmarks sign: the encoded body of the
// forwarding target's ask payload of that many bytes (payloads.h; 100 is
// its small ask).
struct SignInput {
  backend::PrivateKey key;
  std::string body;
  explicit SignInput(size_t payload_bytes) {
    for (size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    body = *app::EncodeBody(*app::objectFields(bench::AskPayload(payload_bytes)));
  }
};

constexpr std::string_view kSignMethod = "POST";
constexpr std::string_view kSignPath = "/io.orvel.wayfern/v1/ask";
constexpr int64_t kSignTime = 1'750'000'000;

// Everything one request's signature costs: the body digest, the string to
// sign, Ed25519 and the three headers. The argument: the payload's size.
void BM_SignRequest(benchmark::State& state) {
  SignInput in(static_cast<size_t>(state.range(0)));
  Result<backend::Signer> signer = backend::NewSigner(in.key, [] { return kSignTime; });
  if (!signer.ok()) {
    state.SkipWithError("no signer");
    return;
  }
  for (auto _ : state) {
    backend::HeaderMap headers = (*signer)({.method = kSignMethod, .path = kSignPath, .body = in.body});
    benchmark::DoNotOptimize(headers);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.body.size()));
}
BENCHMARK(BM_SignRequest)->Arg(100)->Arg(1024)->Arg(65536)->Arg(524288);

// The floor: one Ed25519 signature of the small ask's string to sign, made
// with a key loaded beforehand, and nothing else, by libsodium as the Signer
// makes it.
void BM_SignBareEd25519(benchmark::State& state) {
  SignInput in(100);
  const std::string message =
      backend::canonical({.method = kSignMethod, .path = kSignPath, .body = in.body}, std::to_string(kSignTime));
  if (sodium_init() < 0) {
    state.SkipWithError("no libsodium");
    return;
  }
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES], secret[crypto_sign_SECRETKEYBYTES], sig[64];
  crypto_sign_seed_keypair(public_key, secret, in.key.bytes.data());
  for (auto _ : state) {
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret);
    benchmark::DoNotOptimize(sig);
  }
  sodium_memzero(secret, sizeof secret);
}
BENCHMARK(BM_SignBareEd25519);

// The same signature by OpenSSL's EVP interface, the Signer's plain twin:
// what libsodium saves.
void BM_SignBareEd25519OpenSSL(benchmark::State& state) {
  SignInput in(100);
  const std::string message =
      backend::canonical({.method = kSignMethod, .path = kSignPath, .body = in.body}, std::to_string(kSignTime));
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, in.key.bytes.data(), 32);
  unsigned char sig[64];
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t size = sizeof sig;
    if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey) != 1 ||
        EVP_DigestSign(ctx, sig, &size, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
      state.SkipWithError("sign failed");
    }
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
  EVP_PKEY_free(pkey);
}
BENCHMARK(BM_SignBareEd25519OpenSSL);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
