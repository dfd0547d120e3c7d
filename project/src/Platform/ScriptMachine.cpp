/*
 * Implements the script machine: natives are registered by object and function name, and a call is
 * checked against the registered signature, run on a pool thread and waited for by its caller. A
 * call gets a fresh stack number and an error log that exists only while it runs, and an exception
 * from the native ends up as an entry in that log. Struct types must be defined before signatures
 * or other structs that name them. Calls to script objects take a separate path: they are only
 * queued here until the host takes or drops them.
 */
#include "Platform/ScriptMachine.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace RE::BSScript {

IVirtualMachine::~IVirtualMachine() = default;

namespace Internal {

namespace {

std::atomic<VirtualMachine*> gLiveMachine{nullptr};

// Handles above 32 bits, so a handle narrowed anywhere on its way shows.
constexpr std::uint64_t kFirstHandle = 0x1'0000'0001ull;

// Kinds for which Call accepts a None argument. The value kinds are left out, so None passed for a
// kInt or kString argument is refused.
bool IsReferenceKind(TypeKind kind) {
  return kind == TypeKind::kObject || kind == TypeKind::kActor || kind == TypeKind::kActorArray ||
         kind == TypeKind::kStructArray || kind == TypeKind::kStruct;
}

bool NeedsStructName(TypeKind kind) { return kind == TypeKind::kStructArray || kind == TypeKind::kStruct; }

}  // namespace

// Separate mutexes guard the tables, objects, logs, call queue and pool. Only unmarkedMutex is
// held while a native runs, so the native can still post errors, queue calls or look things up.
struct VirtualMachine::Impl {
  struct Function {
    Signature signature;
    NativeFunction native;
    // Atomic because it can change after the function is published, without the exclusive table
    // lock.
    std::atomic<bool> callableFromTasklets{false};
  };
  using FunctionKey = std::pair<std::string, std::string>;  // object, function

  // Functions and struct types: read on every call, written while scripts are bound.
  mutable std::shared_mutex tableMutex;
  std::map<FunctionKey, std::shared_ptr<Function>, std::less<>> functions;
  std::unordered_map<std::string, std::vector<StructField>> structs;
  std::set<std::string, std::less<>> refusedNames;

  mutable std::mutex objectsMutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<const Object>> objects;
  std::uint64_t nextHandle = kFirstHandle;

  std::mutex errorsMutex;
  std::unordered_map<StackID, std::vector<PostedError>> errors;  // running stacks only
  std::atomic<StackID> nextStack{1};

  std::mutex queueMutex;  // leaf
  std::vector<QueuedCall> queue;

  // Natives not marked for the script threads run one at a time.
  std::mutex unmarkedMutex;

  // The script thread pool.
  std::mutex poolMutex;
  std::condition_variable poolChanged;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::vector<std::thread> threads;

  // Returns a counted copy, so the table lock is released before the native runs. A native can
  // therefore bind functions itself without blocking on a lock its caller holds.
  std::shared_ptr<Function> Find(std::string_view object, std::string_view function) const {
    std::shared_lock lock(tableMutex);
    const auto it = functions.find(FunctionKey(object, function));
    return it == functions.end() ? nullptr : it->second;
  }

  // Reads `structs` without locking, so the caller must already hold tableMutex. A kInt carrying a
  // struct name is malformed, and so is a kStruct whose name is not defined yet.
  bool IsWellFormed(const TypeInfo& type, bool isResult) const {
    if (type.kind == TypeKind::kNone) return isResult && type.structName.empty();
    if (type.kind == TypeKind::kReference) return false;  // only packed into queued calls
    if (NeedsStructName(type.kind)) return structs.contains(std::string(type.structName.view()));
    return type.structName.empty();
  }

  void Work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(poolMutex);
        // The predicate covers spurious wake-ups and jobs pushed while no worker was waiting.
        poolChanged.wait(lock, [this] { return stopping || !jobs.empty(); });
        if (jobs.empty()) return;  // stopping, and every submitted call has run
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      // Runs outside poolMutex, otherwise the pool could run only one job at a time.
      job();
    }
  }
};

VirtualMachine::VirtualMachine(unsigned scriptThreads) : impl_(std::make_unique<Impl>()) {
  VirtualMachine* expected = nullptr;
  // Thrown before any thread starts; the first machine stays registered.
  if (!gLiveMachine.compare_exchange_strong(expected, this)) throw std::logic_error("a script machine already exists");
  // At least one worker is needed: with 0 threads, Call would wait forever for its result.
  const unsigned count = std::max(1u, scriptThreads);
  impl_->threads.reserve(count);
  for (unsigned i = 0; i < count; ++i) impl_->threads.emplace_back([impl = impl_.get()] { impl->Work(); });
}

VirtualMachine::~VirtualMachine() {
  {
    std::lock_guard lock(impl_->poolMutex);
    // Set under the lock so that a worker between testing the predicate and going to sleep cannot
    // miss the notification.
    impl_->stopping = true;
  }
  impl_->poolChanged.notify_all();
  // Workers use Impl through a raw pointer, so they must finish before impl_ is destroyed.
  for (std::thread& thread : impl_->threads) thread.join();
  VirtualMachine* self = this;
  gLiveMachine.compare_exchange_strong(self, nullptr);
}

VirtualMachine* VirtualMachine::GetSingleton() noexcept { return gLiveMachine.load(std::memory_order_acquire); }

bool VirtualMachine::BindNativeFunction(std::string_view objectName, std::string_view functionName, Signature signature,
                                        NativeFunction native) {
  if (objectName.empty() || functionName.empty() || !native) return false;
  // One exclusive lock spans the checks and the insertion, so the refused names and struct types
  // cannot change in between.
  std::unique_lock lock(impl_->tableMutex);
  if (impl_->refusedNames.contains(functionName)) return false;
  if (!impl_->IsWellFormed(signature.result, true)) return false;
  for (const TypeInfo& argument : signature.arguments)
    if (!impl_->IsWellFormed(argument, false)) return false;
  auto function = std::make_shared<Impl::Function>();
  function->signature = std::move(signature);
  function->native = std::move(native);
  // emplace never overwrites: a second binding under the same key returns false and the first
  // stays in force.
  return impl_->functions.emplace(Impl::FunctionKey(objectName, functionName), std::move(function)).second;
}

bool VirtualMachine::SetCallableFromTasklets(std::string_view objectName, std::string_view functionName,
                                             bool callable) {
  const std::shared_ptr<Impl::Function> function = impl_->Find(objectName, functionName);
  if (!function) return false;
  // Affects calls whose job has not yet tested the mark; a native already running keeps the mode
  // it started in.
  function->callableFromTasklets.store(callable);
  return true;
}

void VirtualMachine::PostError(std::string_view text, StackID stackID, ErrorSeverity severity) {
  std::lock_guard lock(impl_->errorsMutex);
  const auto it = impl_->errors.find(stackID);
  // Having an entry in `errors` is what makes a stack count as running; Call adds and removes it.
  if (it != impl_->errors.end()) it->second.push_back({std::string(text), severity});
}

bool VirtualMachine::DispatchMethodCall(std::uint64_t handle, const BSFixedString& typeName,
                                        const BSFixedString& functionName, std::vector<Variable> arguments) {
  if (handle == 0 || functionName.empty()) return false;
  std::lock_guard lock(impl_->queueMutex);
  // Neither the handle nor the function name is looked up, so queuing succeeds even for an object
  // this machine does not know.
  impl_->queue.push_back({handle, typeName, functionName, std::move(arguments)});
  return true;
}

bool VirtualMachine::DefineStruct(std::string_view name, std::vector<StructField> fields) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name.empty() || fields[i].type.kind == TypeKind::kNone) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (fields[j].name == fields[i].name) return false;
  }
  std::unique_lock lock(impl_->tableMutex);
  // Since the new name is not in the table yet, a struct "A" with a field of type "A" is refused,
  // which also rules out cycles.
  for (const StructField& field : fields)  // struct-typed fields name types defined before
    if (NeedsStructName(field.type.kind) && !impl_->IsWellFormed(field.type, false)) return false;
  return impl_->structs.emplace(std::string(name), std::move(fields)).second;
}

std::optional<std::vector<StructField>> VirtualMachine::FindStruct(std::string_view name) const {
  std::shared_lock lock(impl_->tableMutex);
  const auto it = impl_->structs.find(std::string(name));
  if (it == impl_->structs.end()) return std::nullopt;
  return it->second;
}

std::optional<Signature> VirtualMachine::FindFunction(std::string_view objectName,
                                                      std::string_view functionName) const {
  const std::shared_ptr<Impl::Function> function = impl_->Find(objectName, functionName);
  if (!function) return std::nullopt;
  return function->signature;
}

bool VirtualMachine::IsCallableFromTasklets(std::string_view objectName, std::string_view functionName) const {
  const std::shared_ptr<Impl::Function> function = impl_->Find(objectName, functionName);
  return function && function->callableFromTasklets.load();
}

// Only later bindings are affected; a function already bound under this name stays callable.
void VirtualMachine::SetBindingRefused(std::string_view functionName, bool refused) {
  std::unique_lock lock(impl_->tableMutex);
  if (refused)
    impl_->refusedNames.emplace(functionName);
  else if (const auto it = impl_->refusedNames.find(functionName); it != impl_->refusedNames.end())
    impl_->refusedNames.erase(it);
}

std::shared_ptr<const Object> VirtualMachine::CreateObject(std::string_view typeName) {
  if (typeName.empty()) return nullptr;
  std::lock_guard lock(impl_->objectsMutex);
  auto object = std::make_shared<const Object>(impl_->nextHandle++, BSFixedString(typeName));
  // The table keeps its own reference and nothing erases it, so FindObject still works after the
  // caller drops the returned pointer.
  impl_->objects.emplace(object->GetHandle(), object);
  return object;
}

std::shared_ptr<const Object> VirtualMachine::FindObject(std::uint64_t handle) const {
  std::lock_guard lock(impl_->objectsMutex);
  const auto it = impl_->objects.find(handle);
  return it == impl_->objects.end() ? nullptr : it->second;
}

CallResult VirtualMachine::Call(std::string_view objectName, std::string_view functionName,
                                std::vector<Variable> arguments) {
  CallResult call;
  const std::shared_ptr<Impl::Function> function = impl_->Find(objectName, functionName);
  if (!function) return call;
  const std::vector<TypeInfo>& expected = function->signature.arguments;
  // Set ahead of the checks so both early returns below report it; an unbound function has already
  // returned with the default kUnknownFunction.
  call.status = CallStatus::kBadArguments;
  if (arguments.size() != expected.size()) return call;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Types match on kind and struct name, so an array of struct "A" does not fit a parameter
    // declared as an array of "B".
    const bool fits = arguments[i].IsNone() ? IsReferenceKind(expected[i].kind) : arguments[i].GetType() == expected[i];
    if (!fits) return call;
  }

  call.status = CallStatus::kDone;
  call.stackID = impl_->nextStack.fetch_add(1);
  if (call.stackID == 0) call.stackID = impl_->nextStack.fetch_add(1);  // after wrapping
  {
    std::lock_guard lock(impl_->errorsMutex);
    // Indexing creates the empty log. It must exist before the job is queued, or errors the native
    // posts early would be dropped.
    impl_->errors[call.stackID];
  }

  std::promise<Variable> done;
  std::future<Variable> result = done.get_future();
  // Captures locals by reference, which works because this function blocks on the future until the
  // job has delivered a value or an exception.
  auto run = [&, this] {
    try {
      std::unique_lock<std::mutex> serial;
      // `serial` stays empty for a marked native; otherwise it holds the lock until the native
      // returns or throws.
      if (!function->callableFromTasklets.load()) serial = std::unique_lock(impl_->unmarkedMutex);
      done.set_value(function->native(*this, call.stackID, arguments));
    } catch (...) {
      // An exception leaving a worker's thread function would terminate the process, so it is
      // handed to the waiting caller instead.
      done.set_exception(std::current_exception());
    }
  };
  {
    std::lock_guard lock(impl_->poolMutex);
    impl_->jobs.emplace_back(std::move(run));
  }
  impl_->poolChanged.notify_one();
  try {
    // Rethrows what the native threw. The status then remains kDone, with a None result and a
    // kFatal entry in the log.
    call.result = result.get();
  } catch (const std::exception& error) {
    PostError(std::string("native threw: ") + error.what(), call.stackID, ErrorSeverity::kFatal);
  } catch (...) {
    PostError("native threw", call.stackID, ErrorSeverity::kFatal);
  }

  std::lock_guard lock(impl_->errorsMutex);
  const auto it = impl_->errors.find(call.stackID);
  // The entry is certain to be there, as only the call that created it erases it. Errors posted to
  // this stack afterwards are dropped.
  call.errors = std::move(it->second);
  impl_->errors.erase(it);
  return call;
}

std::vector<QueuedCall> VirtualMachine::TakeQueuedCalls() {
  std::lock_guard lock(impl_->queueMutex);
  // Swapping in an empty queue under the lock hands each queued call to exactly one taker, even
  // with several draining at once.
  return std::exchange(impl_->queue, {});
}

// Leaves bindings, struct types, objects and running natives alone, as well as calls already
// handed out by TakeQueuedCalls.
void VirtualMachine::DropAllRunningData() {
  std::lock_guard lock(impl_->queueMutex);
  impl_->queue.clear();
}

}  // namespace Internal
}  // namespace RE::BSScript
