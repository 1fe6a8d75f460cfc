// Debian's Boost.Context library is built for its assembler context switch.
// The sanitizer build switches fibers through ucontext instead, whose
// header-only implementation needs one definition from the library's ucontext
// build: the calling thread's current activation record.
#if defined(BOOST_USE_UCONTEXT)
#include <boost/context/fiber.hpp>

#include <memory>

namespace boost::context::detail {

fiber_activation_record*& fiber_activation_record::current() noexcept {
  // The thread's own context is the record that its first fiber switch returns to.
  thread_local std::unique_ptr<fiber_activation_record> main_record(new fiber_activation_record());
  thread_local fiber_activation_record* current_record = main_record.get();
  return current_record;
}

}  // namespace boost::context::detail
#endif
