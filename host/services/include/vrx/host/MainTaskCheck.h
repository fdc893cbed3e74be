// Reports calls into a main-task-only service that come from another thread,
// naming the service, the operation and the thread. Off until set; set it
// before other threads use the service (it is read without a lock).
#ifndef VRX_HOST_MAINTASKCHECK_H
#define VRX_HOST_MAINTASKCHECK_H

#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace vrx {
namespace host {

class MainTaskCheck {
 public:
  using Handler = std::function<void(const std::string& report)>;

  void set(std::thread::id mainThread, Handler handler) {
    m_mainThread = mainThread;
    m_handler = std::move(handler);
  }
  void check(const char* service, const char* operation) const {
    if (!m_handler || std::this_thread::get_id() == m_mainThread) return;
    std::ostringstream report;
    report << service << ": " << operation << " called on thread " << std::this_thread::get_id()
           << ", not on the main task";
    m_handler(report.str());
  }

 private:
  std::thread::id m_mainThread;
  Handler m_handler;
};

}  // namespace host
}  // namespace vrx

#endif
