// Saving and loading a scan session, and the check of a recovery destination.

#include "app/sessions.h"
#include "app/destination.h"
#include "ipc/commands/shared_requests.h"

namespace vl::ipc {

namespace {

// Both members are required: the page has to name the target, as no default path is supplied here.
struct SaveSessionReq {
  std::string jobId;
  std::string path;
};
constexpr auto kSaveSessionReq = request<SaveSessionReq>("SaveSessionReq", field<&SaveSessionReq::jobId>("jobId"),
                                                         field<&SaveSessionReq::path>("path"));

// The core gets the shared AppPtr itself, not a plain reference as in check_destination. The reply
// is the path the core returns, which callers should use in place of the one they sent.
[[nodiscard]] Reply save_session(const app::AppPtr& app, const SaveSessionReq& req) {
  auto path = app::save_session_file(app, req.jobId, req.path);
  if (!path) return rejected(path.error());
  return text_reply(*path);
}

// Answers with the id the core returns for the loaded session, as plain text and not as a record.
[[nodiscard]] Reply load_session(const app::AppPtr& app, const PathReq& req) {
  auto id = app::load_session_file(app, req.path);
  if (!id) return rejected(id.error());
  return text_reply(*id);
}

struct DestReq {
  std::string sourcePath;
  std::string destDir;
};
constexpr auto kDestReq =
    request<DestReq>("DestReq", field<&DestReq::sourcePath>("sourcePath"), field<&DestReq::destDir>("destDir"));

// A refused destination is part of the reply, never an error.
[[nodiscard]] Reply check_destination(const app::AppPtr& app, const DestReq& req) {
  // The verdict is written whichever way it went, so there is no rejected() branch; callers must
  // read the reply to learn whether the destination was accepted.
  auto verdict = app::check_destination_core(*app, req.sourcePath, req.destDir, false);
  return written([&](json::Writer& w) { app::write_destination_check(w, verdict); });
}

// All three are synchronous, so the shell's thread waits until the body returns.
const CommandRegistration kSaveSession{sync_command("save_session", kSaveSessionReq, save_session)};
const CommandRegistration kLoadSession{sync_command("load_session", kPathRecord, load_session)};
const CommandRegistration kCheckDestination{sync_command("check_destination", kDestReq, check_destination)};

}  // namespace

}  // namespace vl::ipc
