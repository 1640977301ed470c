// The entry template: one line per Python entry derives everything else.
//
// An entry is declared with its call-layer function (plain typed C++ taking
// handle kinds, numbers and texts), its lock handling and its argument
// names:
//
//   Entry<&hv_Power, Lock::kRelease, "hb", "k">::Make("hv_Power")
//
// From the function's type the template derives the parse codes, the
// keyword list, the doc string, the flags (METH_NOARGS exactly when there are
// no arguments), the range test of 8- and 16-bit arguments, the resolution
// of every handle argument (arguments.h), the zero result of a receiver that
// is not live, the registration of object results and the conversion of
// failures into Python exceptions (results.h). The interpreter's parser is
// given the entry's name, so its own exceptions name the entry.
//
// Lock::kKeep entries run holding the interpreter lock; Lock::kRelease
// entries convert their numbers and texts while holding it, then release it,
// resolve their handles and run, and take it back on every way out.
//
// Nothing large is freed under the interpreter lock: DecRef frees a store,
// a view or a database, and any large result, with the lock let go of, so
// that a drop has taken effect when DecRef returns (a store dropped without
// Close has let go of its folder) and other threads run on meanwhile; the
// small drops it leaves wait until the next lock-releasing entry of any
// thread frees them, first thing after the release (HandleTable::Freeing).
#ifndef MIRVANTA_EXT_ENTRY_H_
#define MIRVANTA_EXT_ENTRY_H_

#include "python/mirvanta/ext/python.h"

#include <cxxabi.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "python/mirvanta/ext/arguments.h"
#include "python/mirvanta/ext/module_init.h"
#include "python/mirvanta/ext/results.h"

namespace mirvanta::ext {

enum class Lock { kKeep, kRelease };

// One record of the method table.
struct Record {
  std::string name;
  PyCFunction function = nullptr;
  int flags = 0;
  std::string doc;
};

// Adds `more` after the records of `all`, in order.
inline void AppendRecords(std::vector<Record>& all, std::vector<Record> more) {
  for (auto& record : more) all.push_back(std::move(record));
}

namespace entry_detail {

template <typename F>
struct Signature;
template <typename R, typename... A>
struct Signature<R (*)(A...)> {
  using Result = R;
  using Params = std::tuple<std::decay_t<A>...>;
};
template <typename R, typename... A>
struct Signature<R (*)(A...) noexcept> : Signature<R (*)(A...)> {};

// True once the calling thread is being ended by the interpreter.
inline bool& ThreadEnding() {
  thread_local bool ending = false;
  return ending;
}

// Releases the interpreter lock for its lifetime.
//
// A thread that takes the lock back while the interpreter is ending (a
// daemon thread inside an entry at exit) is ended by the interpreter where
// it stands, by an unwinding that must be let through: the destructor may
// therefore throw, and no handler here keeps that unwinding. When the call
// itself took the lock back and was ended there, the lock is not taken
// again on the way out.
class WithoutInterpreterLock {
 public:
  WithoutInterpreterLock() : state_(PyEval_SaveThread()) {}
  ~WithoutInterpreterLock() noexcept(false) {
    if (ThreadEnding()) return;
    PyEval_RestoreThread(state_);
  }
  WithoutInterpreterLock(const WithoutInterpreterLock&) = delete;
  WithoutInterpreterLock& operator=(const WithoutInterpreterLock&) = delete;

 private:
  PyThreadState* state_;
};

// Waits for the module's initialisation; while it still runs, other Python
// threads go on.
inline base::Error AwaitInitialisation() {
  InitGate& gate = ModuleInitialisation();
  if (gate.Succeeded()) return base::Error();
  if (gate.Finished()) return gate.Wait();
  WithoutInterpreterLock unlocked;
  return gate.Wait();
}

inline base::Error Fault(const char* what) {
  return base::Error::Refuse(base::Misuse::InternalFault, std::string("internal fault: ") + what);
}

// Runs a deferred operation on a task of its own. The task reports nothing
// and nothing it does may end the process.
inline void StartBackground(std::function<void()> run) {
  auto guarded = [run = std::move(run)] {
    try {
      run();
    } catch (...) {
    }
  };
  try {
    std::thread(guarded).detach();
  } catch (...) {
    guarded();  // no thread to be had: do the work here
  }
}

}  // namespace entry_detail

template <auto Fn, Lock L, Name... Names>
class Entry {
  using Sig = entry_detail::Signature<decltype(Fn)>;
  using R = typename Sig::Result;
  using V = typename entry_detail::ValueOf<R>::Type;
  static constexpr bool kDeferred = std::is_same_v<R, Deferred>;
  using FnParams = typename Sig::Params;
  using Params =
      std::conditional_t<kDeferred,
                         decltype(std::tuple_cat(std::declval<FnParams>(),
                                                 std::tuple<entry_detail::InBackground>())),
                         FnParams>;
  static constexpr size_t kArity = std::tuple_size_v<Params>;
  static constexpr size_t kFnArity = std::tuple_size_v<FnParams>;

  static_assert(sizeof...(Names) == kArity, "one name per argument, inBackground included");
  static_assert(!kDeferred || L == Lock::kRelease, "entries without a result release the lock");

  template <size_t I>
  using P = std::tuple_element_t<I, Params>;

  template <size_t I>
  static constexpr bool kIsReceiver = ReceiverKind<P<I>>;

  static_assert([]<size_t... I>(std::index_sequence<I...>) {
    return ((I == 0 || !kIsReceiver<I>) && ...);
  }(std::make_index_sequence<kArity>()), "only the first argument is a receiver");

  static constexpr bool kReadsTable = []<size_t... I>(std::index_sequence<I...>) {
    return (HandleKind<P<I>> || ...);
  }(std::make_index_sequence<kArity>());

 public:
  // The record of the entry `name`. Each instantiation of the template is
  // one entry: the parser's messages name the first name it is made with.
  static Record Make(std::string name) {
    if (ParserName().empty()) ParserName() = name;
    Record record;
    record.name = name;
    record.doc = name + "(";
    const char* names[] = {Names.text..., nullptr};
    std::string lines;
    AppendDoc(record.doc, lines, names, std::make_index_sequence<kArity>());
    record.doc += ")\n\n" + lines;
    if constexpr (kArity == 0) {
      record.flags = METH_NOARGS;
      record.function = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&NoArgs));
    } else {
      record.flags = METH_VARARGS | METH_KEYWORDS;
      record.function = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&WithArgs));
    }
    return record;
  }

 private:
  // The parse codes followed by ":" and the entry's name, which the
  // interpreter's parser puts in its messages in place of "function".
  static std::string& ParserName() {
    static std::string name;
    return name;
  }

  template <size_t... I>
  static const char* Format(std::index_sequence<I...>) {
    static const std::string format =
        std::string{entry_detail::Arg<P<I>>::kCode...} + ":" + ParserName();
    return format.c_str();
  }

  template <size_t... I>
  static void AppendDoc(std::string& signature, std::string& lines, const char* const* names,
                        std::index_sequence<I...>) {
    const char* types[] = {entry_detail::Arg<P<I>>::kType..., nullptr};
    for (size_t i = 0; i < kArity; ++i) {
      if (i > 0) {
        signature += ", ";
        lines += "\n";
      }
      signature += names[i];
      lines += std::string("type: ") + names[i] + ": " + types[i];
    }
  }

  static PyObject* NoArgs(PyObject*, PyObject*) {
    std::tuple<> values;
    return Run(values);
  }

  static PyObject* WithArgs(PyObject*, PyObject* args, PyObject* kwargs) {
    return Parse(args, kwargs, std::make_index_sequence<kArity>());
  }

  template <size_t... I>
  static PyObject* Parse(PyObject* args, PyObject* kwargs, std::index_sequence<I...> seq) {
    static char* keywords[] = {const_cast<char*>(Names.text)..., nullptr};
    std::tuple<typename entry_detail::Arg<P<I>>::Raw...> raw{};
    // Positional calls with plainly typed values, the common case, are read
    // directly; every other call goes through the parser.
    bool quick = kwargs == nullptr && PyTuple_GET_SIZE(args) == static_cast<Py_ssize_t>(kArity) &&
                 (entry_detail::QuickTake<entry_detail::Arg<P<I>>::kCode>(
                      PyTuple_GET_ITEM(args, I), std::get<I>(raw)) &&
                  ...);
    if (!quick &&
        !PyArg_ParseTupleAndKeywords(args, kwargs, Format(seq), keywords, &std::get<I>(raw)...)) {
      return nullptr;
    }
    // Every range test, in argument order, before any conversion or call.
    if (!(entry_detail::Arg<P<I>>::Check(std::get<I>(raw)) && ...)) return nullptr;
    std::tuple<typename entry_detail::Arg<P<I>>::Value...> values{};
    if (!(entry_detail::Arg<P<I>>::Take(std::get<I>(raw), std::get<I>(values)) && ...)) {
      return nullptr;
    }
    return Run(values);
  }

  template <typename Values>
  static PyObject* Run(Values& values) {
    base::Error ready = entry_detail::AwaitInitialisation();
    if (!ready.ok()) {
      RaiseError(ready);
      return nullptr;
    }
    entry_detail::Outcome<V> outcome;
    if constexpr (L == Lock::kKeep) {
      HandleTable::Deferring deferring;
      Guarded(values, outcome);
    } else {
      entry_detail::WithoutInterpreterLock unlocked;
      Handles().FreeDeferred();
      Guarded(values, outcome);
    }
    return Finish(outcome);
  }

  // Runs the call and catches whatever it throws: no exception leaves the
  // call layer, whichever lock state it runs in.
  template <typename Values>
  static void Guarded(Values& values, entry_detail::Outcome<V>& outcome) {
    try {
      if constexpr (kReadsTable) {
        // The call borrows its objects: a DecRef of one of its handles on
        // another thread leaves the object alive until the call is done.
        // Each lookup holds the table's read lock for itself alone: the
        // kinds that copy under a lock of their own (a key, a cell, a
        // sequence's header) take that lock without holding the table's.
        HandleTable::Borrowing borrowing(Handles());
        if (!Resolve(values, outcome, std::make_index_sequence<kFnArity>())) return;
        Call(values, outcome, std::make_index_sequence<kFnArity>());
      } else {
        if (!Resolve(values, outcome, std::make_index_sequence<kFnArity>())) return;
        Call(values, outcome, std::make_index_sequence<kFnArity>());
      }
    } catch (abi::__forced_unwind&) {
      entry_detail::ThreadEnding() = true;  // see WithoutInterpreterLock
      throw;
    } catch (const std::exception& e) {
      outcome.error = entry_detail::Fault(e.what());
    } catch (...) {
      outcome.error = entry_detail::Fault("unknown exception");
    }
  }

  // Resolves the handle arguments in argument order; false when the call
  // ends here (a refusal, or a receiver that is not live).
  template <typename Values, size_t... I>
  static bool Resolve(Values& values, entry_detail::Outcome<V>& outcome,
                      std::index_sequence<I...>) {
    return (ResolveOne<I>(std::get<I>(values), outcome) && ...);
  }

  template <size_t I, typename A>
  static bool ResolveOne(A& arg, entry_detail::Outcome<V>& outcome) {
    if constexpr (HandleKind<A>) {
      static constexpr const char* names[] = {Names.text..., nullptr};
      // Kinds that can be told so skip asking the thread whether it reads
      // and borrows: inside the call it always does.
      base::Error refused;
      if constexpr (kReadsTable && requires { arg.template Resolve<true>(names[I]); }) {
        refused = arg.template Resolve<true>(names[I]);
      } else {
        refused = arg.Resolve(names[I]);
      }
      if (!refused.ok()) {
        outcome.error = std::move(refused);
        return false;
      }
      if constexpr (kIsReceiver<I>) {
        if (!arg.object) {
          outcome.zero = true;
          return false;
        }
      }
    }
    return true;
  }

  template <typename Values, size_t... I>
  static void Call(Values& values, entry_detail::Outcome<V>& outcome, std::index_sequence<I...>) {
    if constexpr (std::is_void_v<R>) {
      Fn(std::move(std::get<I>(values))...);
    } else if constexpr (kDeferred) {
      Deferred deferred = Fn(std::move(std::get<I>(values))...);
      if (!deferred.refused.ok()) {
        outcome.error = deferred.refused;
        return;
      }
      if (!deferred.run) return;
      if (std::get<kFnArity>(values).value) {
        entry_detail::StartBackground(std::move(deferred.run));
      } else {
        deferred.run();
      }
    } else if constexpr (std::is_same_v<R, base::Error>) {
      outcome.error = Fn(std::move(std::get<I>(values))...);
    } else if constexpr (entry_detail::IsResult<R>::value) {
      R result = Fn(std::move(std::get<I>(values))...);
      if (result.ok()) {
        outcome.value = std::move(result).value();
      } else {
        outcome.error = result.error();
      }
    } else {
      outcome.value = Fn(std::move(std::get<I>(values))...);
    }
  }

  static PyObject* Finish(entry_detail::Outcome<V>& outcome) {
    if (!outcome.error.ok()) {
      RaiseError(outcome.error);
      return nullptr;
    }
    if (outcome.zero) return entry_detail::BuildZero<V>();
    return entry_detail::Build(std::move(outcome.value));
  }
};

}  // namespace mirvanta::ext

#endif  // MIRVANTA_EXT_ENTRY_H_
