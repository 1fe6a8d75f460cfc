// The host runtime behind sycl.hpp: in-order queues with a worker thread each,
// events, the checks a launch goes through, device images, the launch trace,
// device allocations and checked mode.
#include <sycl/sycl.hpp>

#include <cxxabi.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "executor.h"
#include "poll.h"

namespace sycl_host::detail {
#ifndef VANTREL_CHECKED_DEFAULT
#define VANTREL_CHECKED_DEFAULT 0
#endif
std::atomic<bool> checked_flag{static_cast<bool>(VANTREL_CHECKED_DEFAULT) ||
                               std::getenv("VANTREL_CHECKED") != nullptr};

// ---------------------------------------------------------------- fork

// A child forked after the runtime started has none of its threads: no queue
// worker runs what it would submit, and the work-group pool's threads are
// gone with oneTBB's own state. Once a queue exists, a forked child is marked
// and refuses every use of the device, so that nothing waits on work that
// never runs; what the parent had in flight is left untouched.
namespace {
std::atomic<bool> runtime_started{false};
std::atomic<bool> in_forked_child{false};
void on_fork_in_child() {
  if (runtime_started.load(std::memory_order_relaxed)) in_forked_child.store(true, std::memory_order_relaxed);
}
const bool fork_handler_registered = [] { return pthread_atfork(nullptr, nullptr, on_fork_in_child) == 0; }();
}  // namespace

void note_runtime_started() { runtime_started.store(true); }

void refuse_in_forked_child() {
  if (in_forked_child.load(std::memory_order_relaxed))
    throw sycl::exception(
        sycl::make_error_code(sycl::errc::runtime),
        "the XPU device cannot be used in a process forked after the device was initialised: its queues' "
        "worker threads and work-group pool do not exist after fork. Use the 'spawn' start method of "
        "multiprocessing (multiprocessing.get_context(\"spawn\")) to use the device in a child process.");
}
}  // namespace sycl_host::detail

namespace sycl_host {
bool forked_child() { return detail::in_forked_child.load(std::memory_order_relaxed); }
}  // namespace sycl_host

namespace sycl {
inline namespace _V1 {

// ---------------------------------------------------------------- errors

namespace {
class sycl_error_category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "sycl"; }
  std::string message(int code) const override {
    switch (static_cast<errc>(code)) {
      case errc::success: return "success";
      case errc::runtime: return "runtime";
      case errc::kernel: return "kernel";
      case errc::accessor: return "accessor";
      case errc::nd_range: return "nd_range";
      case errc::event: return "event";
      case errc::kernel_argument: return "kernel_argument";
      case errc::build: return "build";
      case errc::invalid: return "invalid";
      case errc::memory_allocation: return "memory_allocation";
      case errc::platform: return "platform";
      case errc::profiling: return "profiling";
      case errc::feature_not_supported: return "feature_not_supported";
      case errc::kernel_not_supported: return "kernel_not_supported";
      case errc::backend_mismatch: return "backend_mismatch";
    }
    return "unknown";
  }
};
}  // namespace

const std::error_category& sycl_category() noexcept {
  static const sycl_error_category category;
  return category;
}

namespace detail {

std::string demangle(const char* mangled) {
  int status = 0;
  char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && readable) ? readable : mangled;
  std::free(readable);
  return name;
}

// ---------------------------------------------------------------- device images

namespace {
std::mutex& images_mutex() {
  static std::mutex m;
  return m;
}
// A deque: records keep their addresses as more images are registered.
std::deque<device_image>& images() {
  static std::deque<device_image> v;
  return v;
}
const char* aspect_name(aspect a) {
  switch (a) {
    case aspect::host: return "host";
    case aspect::cpu: return "cpu";
    case aspect::gpu: return "gpu";
    case aspect::accelerator: return "accelerator";
    case aspect::custom: return "custom";
    case aspect::fp16: return "fp16";
    case aspect::fp64: return "fp64";
  }
  return "unknown";
}
}  // namespace

void register_device_image(device_image image) {
  std::lock_guard<std::mutex> lock(images_mutex());
  images().push_back(std::move(image));
}

const device_image* find_device_image(const std::string& kernel_name) {
  std::lock_guard<std::mutex> lock(images_mutex());
  for (const device_image& image : images())
    for (const std::string& name : image.kernel_names)
      if (name == kernel_name) return &image;  // records are never removed
  return nullptr;
}

std::vector<device_image> registered_device_images() {
  std::lock_guard<std::mutex> lock(images_mutex());
  return {images().begin(), images().end()};
}

void check_kernel_aspects(const device_image* image, const device& dev) {
  if (!image) return;  // kernels outside any image (tests' own) need nothing
  for (aspect a : image->aspects)
    if (!dev.has(a))
      throw sycl::exception(make_error_code(errc::feature_not_supported),
                            std::string("Required aspect ") + aspect_name(a) + " is not supported on the device");
}

// ---------------------------------------------------------------- launch checks

void check_nd_range(const size_t global[2], const size_t local[2], const size_t offset[2]) {
  constexpr uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int>::max());
  static const char* const range_message =
      "Provided range is out of integer limits. Pass `-fno-sycl-id-queries-fit-in-int' to disable range check.";
  static const char* const offset_message =
      "Provided offset is out of integer limits. Pass `-fno-sycl-id-queries-fit-in-int' to disable offset check.";
  // Each pair's values first; the product only once both factors have passed, so it cannot wrap.
  auto fits = [&](const size_t v[2]) { return v[0] <= limit && v[1] <= limit && uint64_t(v[0]) * v[1] <= limit; };
  if (!fits(global)) throw sycl::exception(make_error_code(errc::nd_range), range_message);
  if (!fits(local)) throw sycl::exception(make_error_code(errc::nd_range), range_message);
  if (!fits(offset)) throw sycl::exception(make_error_code(errc::nd_range), offset_message);
  for (int d = 0; d < 2; ++d)
    if (uint64_t(global[d]) + offset[d] > limit) throw sycl::exception(make_error_code(errc::nd_range), range_message);
  for (int d = 0; d < 2; ++d)
    if ((local[d] == 0 && global[d] != 0) || (local[d] != 0 && global[d] % local[d] != 0))
      throw sycl::exception(make_error_code(errc::nd_range),
                            "Global work size is not a multiple of the local work-group size");
}

// ---------------------------------------------------------------- launch trace

namespace {
std::atomic<bool> trace_on{false};
std::mutex trace_mutex;
std::vector<launch_record> trace_records;
}  // namespace

void set_launch_trace(bool on) {
  std::lock_guard<std::mutex> lock(trace_mutex);
  trace_on = on;
  trace_records.clear();
}

std::vector<launch_record> take_launch_trace() {
  std::lock_guard<std::mutex> lock(trace_mutex);
  std::vector<launch_record> out;
  out.swap(trace_records);
  return out;
}

static void trace_launch(const command& cmd, const code_location& loc, int device_index) {
  if (!trace_on.load(std::memory_order_relaxed)) return;
  launch_record r{*cmd.kernel_name,
                  {cmd.global[0], cmd.global[1]},
                  {cmd.local[0], cmd.local[1]},
                  {cmd.offset[0], cmd.offset[1]},
                  loc.fileName() ? loc.fileName() : "",
                  loc.functionName() ? loc.functionName() : "",
                  loc.lineNumber(),
                  loc.columnNumber(),
                  device_index};
  std::lock_guard<std::mutex> lock(trace_mutex);
  if (trace_on) trace_records.push_back(std::move(r));
}

// ---------------------------------------------------------------- events

struct event_state {
  std::atomic<int> status{static_cast<int>(info_event_command_status::submitted)};
  std::exception_ptr error;
  std::mutex m;
  std::condition_variable cv;

  void complete(std::exception_ptr e) {
    {
      std::lock_guard<std::mutex> lock(m);
      error = std::move(e);
      status.store(static_cast<int>(info_event_command_status::complete), std::memory_order_release);
    }
    cv.notify_all();
  }
  bool done() const {
    return status.load(std::memory_order_acquire) == static_cast<int>(info_event_command_status::complete);
  }
  void wait() {
    // A short command may finish within microseconds: poll for that long
    // only. A kernel keeps every core busy, and a waiter polling beside it
    // would take one of them from its work-groups.
    using namespace std::chrono_literals;
    if (!sycl_host::detail::poll_until([&] { return done(); }, 5us, 5us)) {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return done(); });
    }
  }
};

// ---------------------------------------------------------------- queues

// Guards the short critical sections that the submitting thread and the
// queue's worker share. Both touch them at every submission: a sleeping lock
// would turn each collision into a pair of system calls.
class spin_mutex {
 public:
  void lock() noexcept {
    while (locked_.exchange(true, std::memory_order_acquire))
      while (locked_.load(std::memory_order_relaxed)) sycl_host::detail::cpu_relax();
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

struct queue_impl {
  explicit queue_impl(const device& d) : dev(d), worker(start_worker()) {}
  ~queue_impl() {
    if (sycl_host::forked_child()) {
      // The worker exists in the parent only: nothing to stop or join here.
      new std::thread(std::move(worker));  // left behind, never joined
      return;
    }
    stopping.store(true);
    wake();
    worker.join();
  }

  std::thread start_worker() {
    sycl_host::detail::refuse_in_forked_child();
    sycl_host::detail::note_runtime_started();
    return std::thread([this] { run(); });
  }

  std::shared_ptr<event_state> enqueue(command cmd) {
    auto ev = std::make_shared<event_state>();
    {
      std::lock_guard<spin_mutex> lock(m);
      pending.emplace_back(std::move(cmd), ev);
      last = ev;
    }
    submitted.fetch_add(1);
    // A polling worker sees the count change by itself; a sleeping one is woken.
    if (sleeping.load()) wake();
    return ev;
  }

  void wake() {
    std::lock_guard<std::mutex> lock(sleep_m);
    sleep_cv.notify_one();
  }

  void wait() {
    sycl_host::detail::refuse_in_forked_child();
    std::shared_ptr<event_state> ev;
    {
      std::lock_guard<spin_mutex> lock(m);
      ev = last;
    }
    if (ev) ev->wait();
    std::vector<std::exception_ptr> failed;
    uint64_t count = 0;
    {
      std::lock_guard<spin_mutex> lock(m);
      failed.swap(errors);
      count = std::exchange(error_count, 0);
    }
    if (count == 1) std::rethrow_exception(failed.front());
    if (count > 1) throw several_failures(failed, count);
  }

  bool empty() {
    std::lock_guard<spin_mutex> lock(m);
    return !last || last->done();
  }

  // Every command that failed since the last wait, in one error: the first
  // ones by their own messages, the rest by their number.
  sycl::exception several_failures(const std::vector<std::exception_ptr>& failed, uint64_t count) const {
    std::error_code code = make_error_code(errc::runtime);
    std::ostringstream msg;
    msg << count << " commands failed on the queue of device " << dev.index() << " since it was last waited for:";
    for (size_t i = 0; i < failed.size(); ++i) {
      msg << "\n  [" << i + 1 << "] ";
      try {
        std::rethrow_exception(failed[i]);
      } catch (const sycl::exception& e) {
        if (i == 0) code = e.code();
        msg << e.what();
      } catch (const std::exception& e) {
        msg << e.what();
      } catch (...) {
        msg << "an exception of unknown type";
      }
    }
    if (count > failed.size()) msg << "\n  and " << count - failed.size() << " more";
    return sycl::exception(code, msg.str());
  }

  bool has_work() const { return submitted.load() != taken || stopping.load(); }

  // Waits for a submission: polls a while first (back-to-back submissions
  // are the common case), then sleeps until one is announced.
  void idle() {
    using namespace std::chrono_literals;
    if (sycl_host::detail::poll_until([&] { return has_work(); }, 50us, 300us)) return;
    std::unique_lock<std::mutex> lock(sleep_m);
    sleeping.store(true);  // ordered before the test in has_work(): no wake-up is lost
    sleep_cv.wait(lock, [&] { return has_work(); });
    sleeping.store(false);
  }

  void run() {
    std::deque<std::pair<command, std::shared_ptr<event_state>>> jobs;
    for (;;) {
      idle();
      if (submitted.load() == taken) return;  // stopping, and nothing left to run
      {
        // Take everything submitted so far at once: the lock is held for a swap only.
        std::lock_guard<spin_mutex> lock(m);
        jobs.swap(pending);
      }
      for (auto& job : jobs) {
        ++taken;
        job.second->status.store(static_cast<int>(info_event_command_status::running), std::memory_order_release);
        std::exception_ptr error;
        try {
          execute(job.first);
        } catch (...) {
          error = std::current_exception();
        }
        if (error) {
          std::lock_guard<spin_mutex> lock(m);
          if (errors.size() < kept_errors) errors.push_back(error);
          ++error_count;
        }
        job.second->complete(error);
      }
      jobs.clear();
    }
  }

  void execute(const command& cmd) {
    switch (cmd.type) {
      case command::kind::kernel: run_nd_range(cmd); break;
      case command::kind::host_task: cmd.host_fn(); break;
      case command::kind::none: break;
    }
  }

  device dev;
  // The idle worker polls `submitted` while the submitting thread fills
  // `pending`: separate cache lines keep the polling from stealing the line
  // that the submission writes.
  alignas(64) spin_mutex m;  // pending, last, errors, error_count
  std::deque<std::pair<command, std::shared_ptr<event_state>>> pending;
  std::shared_ptr<event_state> last;
  // Failures since the last wait: the first kept_errors of them, and how many in all.
  static constexpr size_t kept_errors = 16;
  std::vector<std::exception_ptr> errors;
  uint64_t error_count = 0;
  alignas(64) std::atomic<uint64_t> submitted{0};  // commands enqueued
  std::atomic<bool> stopping{false};
  std::atomic<bool> sleeping{false};  // the worker waits on sleep_cv: submissions must wake it
  alignas(64) uint64_t taken = 0;     // commands the worker has taken (worker only)
  std::mutex sleep_m;
  std::condition_variable sleep_cv;
  std::thread worker;  // last: starts once everything above exists
};

}  // namespace detail

event::event() : state_(std::make_shared<detail::event_state>()) {
  state_->complete(nullptr);  // a default event stands for nothing and is complete
}

void event::wait() {
  if (!state_->done()) sycl_host::detail::refuse_in_forked_child();
  state_->wait();
  if (state_->error) std::rethrow_exception(state_->error);
}

bool event::is_complete() const { return state_->done(); }

info_event_command_status event::get_status() const {
  return static_cast<info_event_command_status>(state_->status.load(std::memory_order_acquire));
}

void handler::guard_single_action() const {
  if (cmd_.type != detail::command::kind::none)
    throw sycl::exception(make_error_code(errc::runtime),
                          "Attempt to set multiple actions for the command group. Command group must consist of "
                          "a single kernel or explicit memory operation.");
}

queue::queue() : queue(device(0)) {}
queue::queue(const device& dev, const property_list&) : impl_(std::make_shared<detail::queue_impl>(dev)) {}

device queue::get_device() const { return impl_->dev; }

event queue::submit_impl(void* cgf, void (*call)(void*, handler&), const detail::code_location& loc) {
  sycl_host::detail::refuse_in_forked_child();
  handler h(impl_->dev);
  call(cgf, h);  // runs once, now, on the calling thread; an exception leaves submit with nothing enqueued
  detail::command& cmd = h.recorded();
  if (cmd.type == detail::command::kind::kernel) detail::trace_launch(cmd, loc, impl_->dev.index());
  return event(impl_->enqueue(std::move(cmd)));
}

void queue::wait() { impl_->wait(); }
bool queue::ext_oneapi_empty() const { return impl_->empty(); }

// ---------------------------------------------------------------- device memory

namespace {
detail::spin_mutex alloc_mutex;  // the submitting thread allocates while the worker frees
std::map<uintptr_t, size_t>& allocations() {
  static std::map<uintptr_t, size_t> m;
  return m;
}
}  // namespace

// Returns nullptr when the memory cannot be had, as a device does.
void* malloc_device(size_t bytes, const queue&) {
  sycl_host::detail::refuse_in_forked_child();
  if (bytes > std::numeric_limits<size_t>::max() - 63) return nullptr;
  const size_t rounded = (std::max<size_t>(bytes, 1) + 63) / 64 * 64;
  // A GPU maps device memory in large pages. Buffers of 2 MiB and more get
  // 2 MiB pages here too where the system allows (transparent huge pages),
  // so that a kernel streaming weights does not walk a page table every 4 KiB.
  constexpr size_t large_page = 2u << 20;
  void* p = nullptr;
  if (rounded >= large_page) {
    if (posix_memalign(&p, large_page, rounded) != 0) p = nullptr;
    if (p) madvise(p, rounded, MADV_HUGEPAGE);
  } else {
    p = std::aligned_alloc(64, rounded);
  }
  if (!p) return nullptr;
  sycl_host::register_allocation(p, bytes);
  return p;
}

void free(void* ptr, const queue&) {
  // A forked child leaves the parent's memory alone: kernels were using it.
  if (!ptr || sycl_host::forked_child()) return;
  sycl_host::unregister_allocation(ptr);
  std::free(ptr);
}

}  // namespace _V1
}  // namespace sycl

namespace sycl_host {

void set_checked_mode(bool on) { detail::checked_flag.store(on); }

void register_allocation(const void* p, size_t bytes) {
  std::lock_guard<sycl::detail::spin_mutex> lock(sycl::alloc_mutex);
  sycl::allocations()[reinterpret_cast<uintptr_t>(p)] = bytes;
}

void unregister_allocation(const void* p) {
  std::lock_guard<sycl::detail::spin_mutex> lock(sycl::alloc_mutex);
  sycl::allocations().erase(reinterpret_cast<uintptr_t>(p));
}

void check_global_access(const void* p, size_t bytes, const char* what) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  if (a % 4 != 0) {
    std::ostringstream msg;
    msg << what << " of " << bytes << " bytes at " << p << " is not 4-byte aligned";
    throw sycl::exception(sycl::make_error_code(sycl::errc::invalid), msg.str());
  }
  {
    std::lock_guard<sycl::detail::spin_mutex> lock(sycl::alloc_mutex);
    const auto& m = sycl::allocations();
    auto it = m.upper_bound(a);
    if (it != m.begin()) {
      --it;
      if (a >= it->first && a + bytes <= it->first + it->second) return;
    }
  }
  std::ostringstream msg;
  msg << what << " of " << bytes << " bytes at " << p << " lies outside every live device allocation";
  throw sycl::exception(sycl::make_error_code(sycl::errc::invalid), msg.str());
}

}  // namespace sycl_host
