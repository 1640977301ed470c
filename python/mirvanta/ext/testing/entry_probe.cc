// _entry_probe: a module for the tests only. It declares one entry of every
// kind the entry template knows, over call-layer functions that report what
// they were given, so that the Python tests can check the conventions that
// the module's later entries rely on (lock release, receivers, failures,
// background tasks) before those entries exist.
#include "python/mirvanta/ext/python.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "python/mirvanta/ext/builtin_sequences.h"
#include "python/mirvanta/ext/entry.h"
#include "python/mirvanta/ext/module_init.h"

namespace mirvanta::ext {

// The probe's own start-up, begun at load like the module's. For the tests
// of the wait it can be slowed down (MIRVANTA_PROBE_INIT_DELAY, seconds) or
// made to fail (MIRVANTA_PROBE_INIT_FAILURE, the failure's text).
InitGate& ModuleInitialisation() {
  static InitGate* gate = new InitGate();
  return *gate;
}

namespace {

base::Error ProbeStartUp() {
  if (const char* delay = std::getenv("MIRVANTA_PROBE_INIT_DELAY")) {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(delay)));
  }
  if (const char* failure = std::getenv("MIRVANTA_PROBE_INIT_FAILURE")) {
    return base::Error::Uncoded(failure);
  }
  return base::Error();
}

struct StartAtLoad {
  StartAtLoad() { ModuleInitialisation().Start({ProbeStartUp}); }
} start_at_load;

}  // namespace

namespace {

using Ints = SliceObject<int64_t>;

// Every argument code, back as one text.
std::string Probe_Codes(int64_t a, uint64_t b, int32_t c, uint32_t d, int8_t e, int16_t f,
                        uint8_t g, uint16_t h, double i, float j, std::string k, bool l) {
  return base::Sprintf("%lld %llu %d %u %d %d %u %u %.17g %.9g %s %s",
                       static_cast<long long>(a), static_cast<unsigned long long>(b), c, d, e,
                       f, g, h, i, static_cast<double>(j), k.c_str(), l ? "true" : "false");
}

uint32_t Probe_Uint32(uint32_t v) { return v; }
uint64_t Probe_Uint64(uint64_t v) { return v; }
int8_t Probe_Int8(int8_t v) { return v; }

// Sleeps without the interpreter lock.
void Probe_Sleep(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Value-or-error: fails with `text` unless it is empty.
base::Result<NewObject> Probe_Make(std::string text) {
  if (!text.empty()) return base::Error::Uncoded(text);
  return SliceCTor<int64_t>();
}

base::Result<std::string> Probe_Text(std::string text, bool fail) {
  if (fail) return base::Error::New(base::Code::FailedPrecondition, text);
  return text;
}

// Error-only.
base::Error Probe_Check(std::string text) {
  if (text.empty()) return base::Error();
  return base::Error::New(base::Code::InvalidArgument, text);
}

// A refusal of the given kind (the numbers of base::Misuse).
base::Result<int64_t> Probe_Refuse(int32_t kind) {
  return base::Error::Refuse(static_cast<base::Misuse>(kind), "refused");
}

// The probe's ModuleInit: the wait is all it does.
void Probe_Wait() {}

// A failure whose text is not UTF-8, as a lower layer may report one.
base::Error Probe_BadText() { return base::Error::Uncoded("bad \xff byte"); }

int64_t Probe_Throw(int32_t how) {
  if (how == 0) throw std::runtime_error("thrown");
  throw 42;
}

// Method entries over a sequence of int64, one per kind of result.
int64_t Probe_Len(Receiver<Ints> self) { return static_cast<int64_t>(self->Header().size()); }
bool Probe_Any(Receiver<Ints> self) { return self->Header().size() > 0; }
std::string Probe_Label(Receiver<Ints> self) { return std::to_string(self->Header().size()); }
base::Result<NewObject> Probe_Sub(Receiver<Ints> self) {
  return NewSequence<int64_t>(self->Header());
}
base::Error Probe_Fails(Receiver<Ints>) {
  return base::Error::New(base::Code::Internal, "method failed");
}

// An entry without a result: appends `value` after `delay` seconds.
Deferred Probe_Append(Receiver<Ints> self, int64_t value, double delay) {
  auto target = self.object.Share();
  return Deferred{[target, value, delay] {
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    target->Append(value);
  }};
}

// An entry without a result whose operation throws, in the background too.
Deferred Probe_Explode(int64_t) {
  return Deferred{[] { throw std::runtime_error("background failure"); }};
}

std::vector<Record> ProbeEntries() {
  return {
      Entry<&Probe_Codes, Lock::kRelease, "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k",
            "l">::Make("Probe_Codes"),
      Entry<&Probe_Uint32, Lock::kRelease, "v">::Make("Probe_Uint32"),
      Entry<&Probe_Uint64, Lock::kRelease, "v">::Make("Probe_Uint64"),
      Entry<&Probe_Int8, Lock::kKeep, "v">::Make("Probe_Int8"),
      Entry<&Probe_Sleep, Lock::kRelease, "seconds">::Make("Probe_Sleep"),
      Entry<&Probe_Sleep, Lock::kKeep, "seconds">::Make("Probe_SleepHolding"),
      Entry<&Probe_Make, Lock::kRelease, "text">::Make("Probe_Make"),
      Entry<&Probe_Text, Lock::kRelease, "text", "fail">::Make("Probe_Text"),
      Entry<&Probe_Check, Lock::kRelease, "text">::Make("Probe_Check"),
      Entry<&Probe_Refuse, Lock::kRelease, "kind">::Make("Probe_Refuse"),
      Entry<&Probe_Refuse, Lock::kKeep, "kind">::Make("Probe_RefuseHolding"),
      Entry<&Probe_Throw, Lock::kRelease, "how">::Make("Probe_Throw"),
      Entry<&Probe_BadText, Lock::kRelease>::Make("Probe_BadText"),
      Entry<&Probe_Wait, Lock::kKeep>::Make("ModuleInit"),
      Entry<&Probe_Len, Lock::kRelease, "_handle">::Make("Probe_Len"),
      Entry<&Probe_Any, Lock::kRelease, "_handle">::Make("Probe_Any"),
      Entry<&Probe_Label, Lock::kRelease, "_handle">::Make("Probe_Label"),
      Entry<&Probe_Sub, Lock::kRelease, "_handle">::Make("Probe_Sub"),
      Entry<&Probe_Fails, Lock::kRelease, "_handle">::Make("Probe_Fails"),
      Entry<&Probe_Append, Lock::kRelease, "_handle", "value", "delay", "inBackground">::Make(
          "Probe_Append"),
      Entry<&Probe_Explode, Lock::kRelease, "x", "inBackground">::Make("Probe_Explode"),
  };
}

PyMethodDef* ProbeTable() {
  static PyMethodDef* table = [] {
    auto* records = new std::deque<Record>();
    for (auto& r : ProbeEntries()) records->push_back(std::move(r));
    for (auto& r : SequenceFamily<int64_t>("int64")) records->push_back(std::move(r));
    for (auto& r : SequenceFamily<double>("float64")) records->push_back(std::move(r));
    auto* methods = new std::vector<PyMethodDef>();
    for (const Record& r : *records) {
      methods->push_back(PyMethodDef{r.name.c_str(), r.function, r.flags, r.doc.c_str()});
    }
    methods->push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    return methods->data();
  }();
  return table;
}

PyModuleDef probe_definition = {PyModuleDef_HEAD_INIT, "_entry_probe", nullptr, -1, nullptr,
                                nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace mirvanta::ext

PyMODINIT_FUNC PyInit__entry_probe(void) {
  using namespace mirvanta::ext;
  probe_definition.m_methods = ProbeTable();
  return PyModule_Create2(&probe_definition, 1013);
}
