#include "vrx/host/Trace.h"

namespace vrx {
namespace host {

void Trace::write(const char* kind, bool timed, const std::string& text, const nlohmann::json& fields) {
  if (m_format == TraceFormat::kText) {
    if (timed) m_out << "t=" << now() << " ";
    m_out << text << "\n";
  } else {
    nlohmann::json line = nlohmann::json::object();
    if (timed) line["t"] = now();
    line["kind"] = kind;
    line["text"] = text;
    if (fields.is_object())
      for (auto it = fields.begin(); it != fields.end(); ++it) line[it.key()] = it.value();
    // Replacement characters for bytes that are not UTF-8: a trace line must
    // always be one valid JSON object.
    m_out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  }
  m_out.flush();
}

}  // namespace host
}  // namespace vrx
