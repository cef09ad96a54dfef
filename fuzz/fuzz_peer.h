// A scripted peer for the wire-client fuzz targets: one end of a socket pair that sends the
// fuzzer's bytes to the client and swallows whatever the client sends back, so neither side
// can block the other. When every byte is sent it shuts its sending side, so the client's
// next receive ends with end-of-file instead of waiting.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

class fuzz_peer {
 public:
  // Makes the pair and starts sending; client_fd() is the end the client reads.
  fuzz_peer(const uint8_t *data, size_t size) : data_(data), size_(size) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) __builtin_trap();
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    player().begin(this);
  }
  // The client must have closed its end (or handed it to my_close) before this runs.
  ~fuzz_peer() {
    if (fds_[1] >= 0) close(fds_[1]);
    player().wait();
    close(fds_[0]);
  }
  fuzz_peer(const fuzz_peer &) = delete;
  fuzz_peer &operator=(const fuzz_peer &) = delete;

  // Hands the client's end over: the caller owns it from now on.
  int take_client_fd() {
    int fd = fds_[1];
    fds_[1] = -1;
    return fd;
  }

 private:
  // One thread plays every peer in turn: a thread per input would cost more than most
  // inputs take to run.
  class player_thread {
   public:
    player_thread() : thread_([this] { loop(); }) { thread_.detach(); }
    void begin(fuzz_peer *p) {
      std::lock_guard<std::mutex> lock(mu_);
      job_ = p;
      cv_.notify_all();
    }
    void wait() {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return job_ == nullptr; });
    }

   private:
    void loop() {
      for (;;) {
        fuzz_peer *p;
        {
          std::unique_lock<std::mutex> lock(mu_);
          cv_.wait(lock, [this] { return job_ != nullptr; });
          p = job_;
        }
        p->run();
        std::lock_guard<std::mutex> lock(mu_);
        job_ = nullptr;
        cv_.notify_all();
      }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    fuzz_peer *job_ = nullptr;
    std::thread thread_;
  };
  static player_thread &player() {
    static player_thread *t = new player_thread;  // lives as long as the process
    return *t;
  }

  // Sends and drains at the same time until the input is gone, then only drains until the
  // client closes.
  void run() {
    size_t sent = 0;
    uint8_t sink[4096];
    if (size_ == 0) shutdown(fds_[0], SHUT_WR);
    for (;;) {
      pollfd p = {fds_[0], static_cast<short>(POLLIN | (sent < size_ ? POLLOUT : 0)), 0};
      if (poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t r = recv(fds_[0], sink, sizeof sink, 0);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return;
      }
      if (sent < size_ && (p.revents & POLLOUT)) {
        ssize_t w = send(fds_[0], data_ + sent, size_ - sent, MSG_NOSIGNAL);
        if (w < 0 && errno != EAGAIN && errno != EINTR) return;
        if (w > 0) sent += static_cast<size_t>(w);
        if (sent == size_) shutdown(fds_[0], SHUT_WR);
      }
    }
  }

  const uint8_t *data_;
  size_t size_;
  int fds_[2] = {-1, -1};
};
