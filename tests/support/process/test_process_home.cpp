// Linked into every test program: before main, the test process gets a home
// and XDG folders of its own, which it and every program it starts inherit,
// so that what Qt, OpenCV, GStreamer or Mesa write inside the test process
// (settings, registries, shader caches, a runtime folder) is not written in
// the home of the user who runs the suite. They go when the process exits.

#include "process/own_home.h"
#include "process/scratch_folder.h"

namespace vantiro::test {
namespace {

struct TestProcessHome {
  ScratchFolder folder{"vantiro-test-home-"};
  TestProcessHome() { use_own_home(folder.path()); }
};

const TestProcessHome the_home;

}  // namespace
}  // namespace vantiro::test
