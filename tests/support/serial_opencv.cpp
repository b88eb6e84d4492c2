// Linked into every test program of a ThreadSanitizer build. OpenCV would run its parallel loops
// on TBB's worker threads, and TBB is not built with the sanitizer: the ordering its own
// synchronisation gives is invisible, so each buffer a loop fills shows up as raced by the next
// thread that reads it, or by the next loop that fills it again. With one thread OpenCV runs the
// loops on the calling thread, where the sanitizer sees every access in its true order. A session
// then keeps the one thread: it only ever lowers the count.

#include <opencv2/core/utility.hpp>

namespace {

const bool kSerialOpenCv = [] {
  cv::setNumThreads(1);
  return true;
}();

}  // namespace
