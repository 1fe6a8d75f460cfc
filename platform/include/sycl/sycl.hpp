// The subset of the SYCL 2020 runtime that vantrel's kernels and operators use,
// running on the host CPU: in-order queues whose kernels execute asynchronously,
// nd_range launches with work-groups spread over a thread pool and the
// work-items of a group as fibers that meet at barriers.
#pragma once

#include <sycl/half_type.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

namespace sycl {
inline namespace _V1 {

// ---------------------------------------------------------------- errors

enum class errc : int {
  success = 0,
  runtime = 1,
  kernel = 2,
  accessor = 3,
  nd_range = 4,
  event = 5,
  kernel_argument = 6,
  build = 7,
  invalid = 8,
  memory_allocation = 9,
  platform = 10,
  profiling = 11,
  feature_not_supported = 12,
  kernel_not_supported = 13,
  backend_mismatch = 14,
};

const std::error_category& sycl_category() noexcept;

inline std::error_code make_error_code(errc e) noexcept {
  return {static_cast<int>(e), sycl_category()};
}

class exception : public std::exception {
 public:
  exception(std::error_code ec, const std::string& what) : code_(ec), what_(what) {}
  exception(std::error_code ec, const char* what) : code_(ec), what_(what) {}
  explicit exception(std::error_code ec) : code_(ec), what_(ec.message()) {}
  const char* what() const noexcept override { return what_.c_str(); }
  const std::error_code& code() const noexcept { return code_; }

 private:
  std::error_code code_;
  std::string what_;
};

}  // namespace _V1
}  // namespace sycl

template <>
struct std::is_error_code_enum<sycl::errc> : std::true_type {};

namespace sycl {
inline namespace _V1 {

// ---------------------------------------------------------------- index space

template <int Dims>
class range {
  static_assert(Dims >= 1 && Dims <= 3, "ranges have 1 to 3 dimensions");

 public:
  range() = default;
  template <typename... T, typename = std::enable_if_t<sizeof...(T) == Dims>>
  range(T... v) : v_{static_cast<size_t>(v)...} {}  // NOLINT
  size_t operator[](int d) const { return v_[d]; }
  size_t& operator[](int d) { return v_[d]; }
  size_t get(int d) const { return v_[d]; }
  size_t size() const {
    size_t s = 1;
    for (int d = 0; d < Dims; ++d) s *= v_[d];
    return s;
  }
  friend bool operator==(const range& a, const range& b) {
    for (int d = 0; d < Dims; ++d)
      if (a.v_[d] != b.v_[d]) return false;
    return true;
  }

 private:
  size_t v_[Dims] = {};
};

template <int Dims>
class id {
 public:
  id() = default;
  template <typename... T, typename = std::enable_if_t<sizeof...(T) == Dims>>
  id(T... v) : v_{static_cast<size_t>(v)...} {}  // NOLINT
  size_t operator[](int d) const { return v_[d]; }
  size_t& operator[](int d) { return v_[d]; }
  size_t get(int d) const { return v_[d]; }

 private:
  size_t v_[Dims] = {};
};

template <int Dims>
class nd_range {
 public:
  nd_range(range<Dims> global, range<Dims> local, id<Dims> offset = id<Dims>())
      : global_(global), local_(local), offset_(offset) {}
  range<Dims> get_global_range() const { return global_; }
  range<Dims> get_local_range() const { return local_; }
  range<Dims> get_group_range() const {
    range<Dims> g;
    for (int d = 0; d < Dims; ++d) g[d] = local_[d] ? global_[d] / local_[d] : 0;
    return g;
  }
  id<Dims> get_offset() const { return offset_; }

 private:
  range<Dims> global_;
  range<Dims> local_;
  id<Dims> offset_;
};

// A work-item's view of the launch. Work-items are created by the runtime only.
template <int Dims>
class nd_item;

template <>
class nd_item<2> {
 public:
  size_t get_global_id(int d) const { return group_[d] * local_range_[d] + local_id_[d] + offset_[d]; }
  size_t get_local_id(int d) const { return local_id_[d]; }
  size_t get_local_range(int d) const { return local_range_[d]; }
  size_t get_local_linear_id() const { return local_id_[0] * local_range_[1] + local_id_[1]; }
  size_t get_group(int d) const { return group_[d]; }
  size_t get_group_range(int d) const { return group_range_[d]; }
  size_t get_global_range(int d) const { return group_range_[d] * local_range_[d]; }
  size_t get_group_linear_id() const { return group_[0] * group_range_[1] + group_[1]; }
  id<2> get_offset() const { return {offset_[0], offset_[1]}; }

  nd_item(const size_t group[2], const size_t local_id[2], const size_t local_range[2],
          const size_t group_range[2], const size_t offset[2])
      : group_{group[0], group[1]},
        local_id_{local_id[0], local_id[1]},
        local_range_{local_range[0], local_range[1]},
        group_range_{group_range[0], group_range[1]},
        offset_{offset[0], offset[1]} {}

 private:
  size_t group_[2];
  size_t local_id_[2];
  size_t local_range_[2];
  size_t group_range_[2];
  size_t offset_[2];
};

// ---------------------------------------------------------------- devices

enum class aspect : int {
  host = 0,
  cpu = 1,
  gpu = 2,
  accelerator = 3,
  custom = 4,
  fp16 = 5,
  fp64 = 6,
};

class device {
 public:
  device() : device(0) {}
  explicit device(int index, std::vector<aspect> aspects = {aspect::gpu, aspect::fp16, aspect::fp64})
      : index_(index), aspects_(std::move(aspects)) {}
  bool has(aspect a) const {
    for (aspect x : aspects_)
      if (x == a) return true;
    return false;
  }
  int index() const { return index_; }
  std::string name() const { return "host stand-in XPU " + std::to_string(index_); }
  friend bool operator==(const device& a, const device& b) { return a.index_ == b.index_; }

 private:
  int index_;
  std::vector<aspect> aspects_;
};

namespace property::queue {
struct in_order {};
}  // namespace property::queue

class property_list {
 public:
  template <typename... P>
  property_list(P...) {}  // NOLINT
};

// ---------------------------------------------------------------- runtime detail

namespace detail {

// Where a submission was made, as the compiler records it.
struct code_location {
  constexpr code_location(const char* file = nullptr, const char* function = nullptr,
                          unsigned long line = 0, unsigned long column = 0) noexcept
      : file_(file), function_(function), line_(line), column_(column) {}
  static constexpr code_location current(const char* file = __builtin_FILE(),
                                         const char* function = __builtin_FUNCTION(),
                                         unsigned long line = __builtin_LINE(),
                                         unsigned long column = 0) noexcept {
    return {file, function, line, column};
  }
  const char* fileName() const noexcept { return file_; }
  const char* functionName() const noexcept { return function_; }
  unsigned long lineNumber() const noexcept { return line_; }
  unsigned long columnNumber() const noexcept { return column_; }

 private:
  const char* file_;
  const char* function_;
  unsigned long line_;
  unsigned long column_;
};

// The runtime's name of a kernel: the readable name of its function object's type.
std::string demangle(const char* mangled);
template <typename KernelT>
const std::string& kernel_name_of() {
  static const std::string name = demangle(typeid(KernelT).name());
  return name;
}

// A device image as the compiler would emit it: target, the aspects a device
// needs to run it, its properties and the kernels it holds. Kernel sources
// register theirs while the library is loaded.
struct device_image {
  std::string target;
  std::vector<aspect> aspects;
  std::vector<std::pair<std::string, int>> properties;
  std::vector<std::string> kernel_names;
};
void register_device_image(device_image image);
const device_image* find_device_image(const std::string& kernel_name);
std::vector<device_image> registered_device_images();

// Type-erased kernel: invoked once per work-item.
struct kernel_base {
  virtual ~kernel_base() = default;
  virtual void run(const nd_item<2>& item) const = 0;
};
template <typename KernelT>
struct kernel_holder final : kernel_base {
  explicit kernel_holder(const KernelT& k) : k_(k) {}
  void run(const nd_item<2>& item) const override { k_(item); }
  KernelT k_;
};

// What a command group recorded: one kernel launch or one host task.
struct command {
  enum class kind { none, kernel, host_task } type = kind::none;
  const std::string* kernel_name = nullptr;  // the kernel type's name, which lives as long as the program
  std::shared_ptr<const kernel_base> kernel;
  size_t global[2] = {0, 0};
  size_t local[2] = {0, 0};
  size_t offset[2] = {0, 0};
  bool esimd = false;
  std::function<void()> host_fn;
};

// The launch trace: every submitted kernel, recorded while tracing is on.
struct launch_record {
  std::string kernel_name;
  size_t global[2];
  size_t local[2];
  size_t offset[2];
  std::string file;
  std::string function;
  unsigned long line;
  unsigned long column;
  int device;
};
void set_launch_trace(bool on);
std::vector<launch_record> take_launch_trace();

// Checks every nd_range launch applies before anything is recorded.
void check_nd_range(const size_t global[2], const size_t local[2], const size_t offset[2]);
void check_kernel_aspects(const device_image* image, const device& dev);
// The image holding a kernel, looked up once per kernel type (nullptr: in no image).
template <typename KernelT>
const device_image* image_of() {
  static const device_image* const image = find_device_image(kernel_name_of<KernelT>());
  return image;
}

struct event_state;
struct queue_impl;

}  // namespace detail

// ---------------------------------------------------------------- events

enum class info_event_command_status { submitted = 0, running = 1, complete = 2 };

class event {
 public:
  event();
  explicit event(std::shared_ptr<detail::event_state> s) : state_(std::move(s)) {}
  // Blocks until the command has run; rethrows an exception the command raised.
  void wait();
  void wait_and_throw() { wait(); }
  // Whether every command submitted so far has run, without waiting (and
  // without reporting failures: the next wait does).
  bool ext_oneapi_empty() const;
  bool is_complete() const;
  info_event_command_status get_status() const;
  const std::shared_ptr<detail::event_state>& state() const { return state_; }

 private:
  std::shared_ptr<detail::event_state> state_;
};

// ---------------------------------------------------------------- handler

class handler {
 public:
  handler(const device& dev) : device_(dev) {}  // NOLINT

  template <typename KernelT>
  void parallel_for(nd_range<2> r, const KernelT& kernel) {
    guard_single_action();
    const std::string& name = detail::kernel_name_of<KernelT>();
    const size_t global[2] = {r.get_global_range()[0], r.get_global_range()[1]};
    const size_t local[2] = {r.get_local_range()[0], r.get_local_range()[1]};
    const size_t offset[2] = {r.get_offset()[0], r.get_offset()[1]};
    detail::check_nd_range(global, local, offset);
    detail::check_kernel_aspects(detail::image_of<KernelT>(), device_);
    cmd_.type = detail::command::kind::kernel;
    for (int d = 0; d < 2; ++d) {
      cmd_.global[d] = global[d];
      cmd_.local[d] = local[d];
      cmd_.offset[d] = offset[d];
    }
    cmd_.kernel = std::make_shared<detail::kernel_holder<KernelT>>(kernel);
    cmd_.kernel_name = &name;
    cmd_.esimd = true;
  }

  // Runs a host function in queue order.
  template <typename F>
  void host_task(F&& f) {
    guard_single_action();
    cmd_.type = detail::command::kind::host_task;
    cmd_.host_fn = std::forward<F>(f);
  }

  detail::command& recorded() { return cmd_; }

 private:
  void guard_single_action() const;
  device device_;
  detail::command cmd_;
};

// ---------------------------------------------------------------- queue

class queue {
 public:
  // A queue on device 0, or on the given device; always in order.
  queue();
  explicit queue(const device& dev, const property_list& props = {});
  queue(const device& dev, const property::queue::in_order&) : queue(dev) {}

  template <typename CGF>
  event submit(CGF&& cgf, const detail::code_location& loc = detail::code_location::current()) {
    // The command group runs before submit returns: refer to it, do not copy it.
    auto call = [](void* f, handler& h) { (*static_cast<std::remove_reference_t<CGF>*>(f))(h); };
    return submit_impl(const_cast<void*>(static_cast<const void*>(&cgf)), call, loc);
  }
  // Blocks until every command submitted so far has run. A command that
  // failed since the last wait is reported here: its own exception when it
  // is the only one, else one exception that lists them all.
  void wait();
  void wait_and_throw() { wait(); }
  // Whether every command submitted so far has run, without waiting (and
  // without reporting failures: the next wait does).
  bool ext_oneapi_empty() const;
  device get_device() const;
  bool is_in_order() const { return true; }
  friend bool operator==(const queue& a, const queue& b) { return a.impl_ == b.impl_; }

 private:
  event submit_impl(void* cgf, void (*call)(void*, handler&), const detail::code_location& loc);
  std::shared_ptr<detail::queue_impl> impl_;
};

// ---------------------------------------------------------------- device memory

// Device allocations live in host memory, 64-byte aligned; checked mode knows
// each live allocation so that kernel accesses can be verified against them.
// nullptr when the memory cannot be had.
void* malloc_device(size_t bytes, const queue& q);
template <typename T>
T* malloc_device(size_t count, const queue& q) {
  if (count > static_cast<size_t>(-1) / sizeof(T)) return nullptr;
  return static_cast<T*>(malloc_device(count * sizeof(T), q));
}
void free(void* ptr, const queue& q);

}  // namespace _V1
}  // namespace sycl

// Execution controls of the host runtime that have no SYCL counterpart; tests
// and benchmarks use them, kernels never do.
namespace sycl_host {

enum class resume_order { in_order, reverse, random };

struct execution_options {
  // Threads for work-groups; 0: one per CPU the process may run on. At most
  // that many run: a larger size is reduced to it when set, so that what is
  // read back (and reported) is the count that runs.
  int pool_size = 0;
  resume_order order = resume_order::in_order;
  uint64_t seed = 0;  // for resume_order::random
};
void set_execution_options(const execution_options& o);
execution_options get_execution_options();
// The threads that run work-groups under these options.
int pool_threads(const execution_options& o);
// The most threads a pool runs: one per CPU the process may run on, as
// counted at the runtime's first use (a mask changed later does not count).
int max_pool_threads();

// Checked mode: verify every global block access against the live device
// allocations and every shared-local-memory access against the declared size,
// and poison fresh shared local memory. On by default in sanitizer builds.
void set_checked_mode(bool on);
namespace detail {
extern std::atomic<bool> checked_flag;
}
inline bool checked_mode() { return detail::checked_flag.load(std::memory_order_relaxed); }

// Whether this process is a child forked after the runtime had started: its
// queues have no workers there, and every use of the device throws.
bool forked_child();

// Registry of live device allocations, used by checked mode.
void register_allocation(const void* p, size_t bytes);
void unregister_allocation(const void* p);
// Throws sycl::exception unless [p, p + bytes) lies inside one live allocation
// and p is a multiple of 4 bytes.
void check_global_access(const void* p, size_t bytes, const char* what);

}  // namespace sycl_host
