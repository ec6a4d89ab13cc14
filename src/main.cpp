// Quillmetric: a desktop traffic monitor for your websites.
#include "lib.hpp"
#include "shell/shell.hpp"

int main() {
  return qm::shell::run({
      .make_core = [](qm::AppHandle& handle) { return qm::setup(handle); },
      .launch_uri = {},
      .exit = {},
  });
}
