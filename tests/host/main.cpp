// quillmetric-test-host: the real core and the real front end behind a loopback HTTP server,
// for tests that drive the page in a browser. Never installed.
//
//   quillmetric-test-host --data-dir DIR [--downloads-dir DIR] [--machine-id TEXT]
//                         [--endpoint NAME=URL]... [--no-scheduler]
//                         [--google-client-id ID --google-client-secret SECRET]
//
// Prints "LISTENING http://127.0.0.1:PORT" once it serves, then runs until SIGTERM, SIGINT or
// SIGHUP (or until its parent process ends), and exits with code 0.
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_host.hpp"

int main(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);

  // Blocked before any thread starts, so that every thread inherits the mask and sigwait
  // below is the only receiver.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto options = qm::testhost::parse_arguments(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fprintf(stderr,
                 "quillmetric-test-host: %s\n"
                 "usage: quillmetric-test-host --data-dir DIR [--downloads-dir DIR] [--machine-id TEXT]\n"
                 "       [--endpoint NAME=URL]... [--no-scheduler]\n"
                 "       [--google-client-id ID --google-client-secret SECRET]\n",
                 options.error().c_str());
    return 2;
  }
  auto host = qm::testhost::TestHost::start(std::move(*options));
  if (!host) {
    std::fprintf(stderr, "quillmetric-test-host: %s\n", host.error().c_str());
    return 1;
  }
  std::printf("LISTENING %s\n", (*host)->origin().c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  // Like the program, the host ends without shutting anything down: idle keep-alive
  // connections of a browser would otherwise hold the exit up for seconds.
  std::fflush(stderr);
  std::_Exit(0);
}
