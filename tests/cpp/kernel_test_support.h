// What the kernel tests share: a fixture that runs each test in checked mode
// and restores the runtime's execution options afterwards, and device
// buffers of an exact size, so that checked mode catches any access past them.
#pragma once

#include <gtest/gtest.h>

#include <sycl/sycl.hpp>

#include <cstring>
#include <new>
#include <vector>

class CheckedRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_options_ = sycl_host::get_execution_options();
    saved_checked_ = sycl_host::checked_mode();
    sycl_host::set_checked_mode(true);
  }
  void TearDown() override {
    sycl_host::set_execution_options(saved_options_);
    sycl_host::set_checked_mode(saved_checked_);
  }

 private:
  sycl_host::execution_options saved_options_;
  bool saved_checked_ = false;
};

// A device buffer of exactly `count` elements, freed at scope end.
template <typename T>
class device_buffer {
 public:
  device_buffer(sycl::queue& q, size_t count) : q_(q), count_(count), p_(sycl::malloc_device<T>(count, q)) {
    if (!p_) throw std::bad_alloc();
  }
  device_buffer(sycl::queue& q, const std::vector<T>& v) : device_buffer(q, v.size()) { upload(v); }
  ~device_buffer() { sycl::free(p_, q_); }
  device_buffer(const device_buffer&) = delete;
  device_buffer& operator=(const device_buffer&) = delete;
  void upload(const std::vector<T>& v) { std::memcpy(p_, v.data(), sizeof(T) * v.size()); }
  std::vector<T> download() const {
    std::vector<T> v(count_);
    std::memcpy(v.data(), p_, sizeof(T) * count_);
    return v;
  }
  T* get() const { return p_; }

 private:
  sycl::queue& q_;
  size_t count_;
  T* p_;
};
