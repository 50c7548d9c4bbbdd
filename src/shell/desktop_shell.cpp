// The desktop window, built as a module of its own that the program loads only when the
// window is asked for. It links GTK and WebKitGTK but none of the core: whatever it needs of
// the core arrives through the DesktopCore it is handed.
#include "shell/desktop_module.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/data_dir.h"
#include "shell/page_api.h"
#include "shell/startup.h"

namespace vl::shell {

namespace {

// The page's view, shared with the job threads that emit events. Read and changed on the GTK
// thread only: the threads post their events there.
struct PageLink {
  // Null before create_window() and again once the view's destroy signal has fired, so users of
  // the link test it first.
  WebKitWebView* view = nullptr;
};

// The json argument is pasted in as it stands, so it must already be JSON: answer_text(true,
// "null") gives {"ok":null}. Plain text has to pass through core_.quote first.
std::string answer_text(bool ok, const std::string& json) { return (ok ? "{\"ok\":" : "{\"err\":") + json + "}"; }

// Runs fn on the GTK thread: at once when called there, else queued in call order.
void on_gtk_thread(std::function<void()> fn) {
  // GLib's callback carries a single pointer, so the function moves to the heap. The destroy
  // notifier below frees it once GLib is done with the source.
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removes the source after one run; otherwise the main loop would call the function again
        // and again.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Answers one script message later, from any thread.
void reply_later(WebKitScriptMessageReply* reply, JSCContext* context, std::string text) {
  // Both objects must outlive the signal handler that received them, since the answer may run much
  // later. The queued function drops these two references after it has answered, so callers keep
  // whatever references they hold themselves.
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  on_gtk_thread([reply, context, text = std::move(text)] {
    // The page receives one JavaScript string that holds JSON text, not a ready object.
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
}

// A value that is not a string is converted by JavaScript's rules. An object turns into "[object
// Object]", which is not valid JSON, so the parse in on_command and on_shell_request fails and the
// message is refused.
std::string message_text(JSCValue* value) {
  char* raw = jsc_value_to_string(value);
  std::string text = raw != nullptr ? raw : "";
  g_free(raw);
  return text;
}

class Desktop final : public DesktopWindow {
 public:
  // core is held by reference and must outlive this object, while the hooks are its own. The link
  // is shared so that event closures can hold it weakly.
  Desktop(const DesktopCore& core, DesktopHooks hooks)
      : core_(core), hooks_(std::move(hooks)), link_(std::make_shared<PageLink>()) {}

  // Blocks for the whole life of the window. The window itself is not made here but in
  // command_line(), once the loop runs; what follows g_application_run is the shutdown, in a fixed
  // order: signal sources, jobs, window, application.
  int run(const std::vector<std::string>& args) {
    GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
    GError* error = nullptr;
    // This connection just tests whether a session bus can be reached, and is released at once
    // below.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      // Without a session bus there is no one to hand over to: this launch runs on its own.
      std::fprintf(stderr, "vellarn: no session bus (%s); single instance is not enforced\n",
                   error != nullptr ? error->message : "unknown error");
      g_clear_error(&error);
      flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
    } else {
      g_object_unref(bus);
    }
    gapp_ = gtk_application_new(std::string(app::kAppIdentifier).c_str(), flags);
    // With G_APPLICATION_HANDLES_COMMAND_LINE, the first launch and later ones all arrive through
    // this signal in the first instance's process, so it takes the place of an activate handler.
    g_signal_connect(gapp_, "command-line", G_CALLBACK(+[](GApplication*, GApplicationCommandLine* line, gpointer self) {
                       return static_cast<Desktop*>(self)->command_line(line);
                     }),
                     this);
    // GLib turns the signals into ordinary main-loop callbacks, so quitting does not run inside a
    // signal handler and the shutdown steps after the loop still take place.
    const guint term = g_unix_signal_add(SIGTERM, quit_source, gapp_);
    const guint intr = g_unix_signal_add(SIGINT, quit_source, gapp_);

    // The array borrows the strings of args, which outlive the call. The closing null is not
    // counted: two arguments make three entries and an argc of 2.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int status = g_application_run(G_APPLICATION(gapp_), static_cast<int>(args.size()), argv.data());

    g_source_remove(term);
    g_source_remove(intr);
    // Jobs are cancelled and waited for before the window goes. started_ is false in a launch that
    // handed over to a running instance or was refused the lock, and then there is no App to stop.
    if (started_) core_.stop();
    // Still set when the loop ended through a signal; when the user closed the window, the destroy
    // handler has already cleared it.
    if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(gapp_);
    // An error recorded by fatal() wins over the loop's status. Without one, a launch that was
    // handed over returns what the first instance's command_line() answered.
    return exit_code_ != 0 ? exit_code_ : status;
  }

  // The body runs as an async function, so it may use await and return. The result reaches done as
  // JSON text, on the GTK thread; nullopt stands for no view, or a script that threw or was
  // rejected.
  void run_script(const std::string& body, std::function<void(std::optional<std::string>)> done) override {
    if (link_->view == nullptr) return done(std::nullopt);
    auto* heap = new std::function<void(std::optional<std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        link_->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          // Takes the callback back from WebKit's data pointer, so that it is freed on both ways
          // out of this function.
          std::unique_ptr<std::function<void(std::optional<std::string>)>> fn(
              static_cast<std::function<void(std::optional<std::string>)>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (value == nullptr) {
            g_clear_error(&error);
            return (*fn)(std::nullopt);
          }
          // A result with no JSON form can give null here, and out then stays empty.
          char* text = jsc_value_to_json(value, 0);
          std::optional<std::string> out;
          if (text != nullptr) out = text;
          g_free(text);
          g_object_unref(value);
          (*fn)(std::move(out));
        },
        heap);
  }

  // Writes the visible part of the page as a PNG. done gets true after a complete write, and false
  // when there is no view, no image could be taken or the file could not be written.
  void save_snapshot(const std::string& path, std::function<void(bool)> done) override {
    if (link_->view == nullptr) return done(false);
    struct Pending {
      std::string path;
      std::function<void(bool)> done;
    };
    webkit_web_view_get_snapshot(
        link_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          // Owns the path and the callback from here on and frees both when the lambda ends,
          // whatever the outcome.
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
          bool written = false;
          if (surface != nullptr) {
            written = cairo_surface_write_to_png(surface, pending->path.c_str()) == CAIRO_STATUS_SUCCESS;
            cairo_surface_destroy(surface);
          }
          pending->done(written);
        },
        new Pending{path, std::move(done)});
  }

  // Asks for the close as a click on the window's button would. Once the application's last window
  // is gone, g_application_run returns and run() carries on with the shutdown.
  void close() override {
    if (window_ != nullptr) gtk_window_close(window_);
  }

 private:
  static gboolean quit_source(gpointer gapp) {
    g_application_quit(G_APPLICATION(gapp));
    // Keeps the source attached, so that the g_source_remove calls in run() still find it by its
    // id.
    return G_SOURCE_CONTINUE;
  }

  // Runs in the first instance for its own launch and for those handed over. The value returned
  // becomes the exit status of the launch that sent the line, so a later launch ends with 0.
  int command_line(GApplicationCommandLine* line) {
    if (g_application_command_line_get_is_remote(line)) {
      on_second_instance();
      return 0;
    }
    if (window_ != nullptr) return 0;
    return start() ? 0 : 1;
  }

  // A later launch only brings the window to the front; its arguments change nothing here.
  void on_second_instance() {
    if (window_ != nullptr) {
      gtk_window_deiconify(window_);
      gtk_window_present(window_);
    }
    if (hooks_.second_instance) hooks_.second_instance();
  }

  // Records the failure and returns after the user has closed the dialog; it does not end the
  // loop, so the caller has to back out itself.
  void fatal(const std::string& detail) {
    show_error(detail);
    exit_code_ = 1;
  }

  void show_error(const std::string& detail) {
    const std::string text = std::string("error while running ") + std::string(kProductName);
    std::fprintf(stderr, "vellarn: %s: %s\n", text.c_str(), detail.c_str());
    // window_ is still null when the lock is refused, and the dialog then has no parent. Texts go
    // through "%s" so that a percent sign in them is not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(window_, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                               text.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(kProductName).c_str());
    // Waits in a nested main loop until the dialog is answered. Other callbacks, such as queued
    // events, can run in the meantime.
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  }

  // The window with its view, then the App; page commands arrive only after this returns.
  bool start() {
    // The lock comes first: when it is refused, no scheme, window or App exists yet that would
    // have to be undone.
    if (auto refused = core_.lock_instance()) {
      fatal(*refused);
      return false;
    }
    register_scheme();
    create_window();

    // A weak link lets a job's late event find the view gone and be dropped, without keeping the
    // link alive or touching this object.
    std::weak_ptr<PageLink> weak = link_;
    // The emitter may be called on a job's thread. It builds the script text there and leaves the
    // view itself to the GTK thread.
    handler_ = core_.start([weak, quote = core_.quote](const std::string& name, const std::string& payload) {
      // The payload is JSON text that is quoted once more, so the page gets it as a string. The
      // event done with payload {"n":1} becomes __VL_SHELL_EVENT__("done","{\"n\":1}").
      std::string script = "globalThis.__VL_SHELL_EVENT__(" + quote(name) + "," + quote(payload) + ")";
      on_gtk_thread([weak, script = std::move(script)] {
        auto link = weak.lock();
        if (!link || link->view == nullptr) return;
        webkit_web_view_evaluate_javascript(link->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
      });
    });
    // Set after core_.start has returned, so run() calls core_.stop just for a core that was
    // really started.
    started_ = true;
    // Loading has to wait until handler_ is filled: a page command that met an empty std::function
    // would make it throw.
    webkit_web_view_load_uri(link_->view, std::string(kPageUri).c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
    return true;
  }

  // The scheme has to be known to the web context before start() loads the page's address. Marking
  // it secure makes WebKit treat the page like one from a secure origin, and the CORS entry admits
  // cross-origin requests to the scheme.
  void register_scheme() {
    WebKitWebContext* context = webkit_web_context_get_default();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    const std::string scheme(kPageScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    // WebKit keeps this pointer without owning it and hands it to serve_request, so the object has
    // to live as long as pages are served.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_request, this, nullptr);
  }

  // Only vellarn://app/<asset> is answered; the table decides what exists.
  static void serve_request(WebKitURISchemeRequest* request, gpointer self) {
    static const std::string kRoot = std::string(kPageScheme) + "://app/";
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    PageResponse page = uri.starts_with(kRoot) && path != nullptr
                            ? static_cast<Desktop*>(self)->core_.page(path)
                            : PageResponse{404, "text/plain", "not found", {}};
    // g_bytes_new copies the body, because WebKit may read the stream after page has gone out of
    // scope.
    GBytes* bytes = g_bytes_new(page.body.data(), page.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(page.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, page.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : page.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    soup_message_headers_append(headers, "Content-Type", page.content_type.c_str());
    // The response takes over the headers here, which is why they are missing from the releases
    // below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  void create_window() {
    window_ = GTK_WINDOW(gtk_application_window_new(gapp_));
    gtk_window_set_title(window_, std::string(kProductName).c_str());
    // Never larger than the screen's work area (less the frame's margin), so that a small
    // screen still shows the whole window with its bottom bar.
    int width = kWindowWidth;
    int height = kWindowHeight;
    if (GdkDisplay* display = gdk_display_get_default()) {
      // Some displays name no primary monitor; the first one is used then.
      if (GdkMonitor* monitor = gdk_display_get_primary_monitor(display) ? gdk_display_get_primary_monitor(display)
                                                                          : gdk_display_get_monitor(display, 0)) {
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area);
        // The minimum is applied last and wins over the screen. With a wanted width of 1200, a
        // margin of 40 and a minimum of 800, say, a work area of 1000 gives 960 and one of 700
        // gives 800. An area without a width leaves the wanted size alone.
        if (area.width > 0) width = std::max(kWindowMinWidth, std::min(width, area.width - kWindowFrameMargin));
        if (area.height > 0) height = std::max(kWindowMinHeight, std::min(height, area.height - kWindowFrameMargin));
      }
    }
    gtk_window_set_default_size(window_, width, height);
    GdkGeometry hints{};
    // The same minimum binds the user's resizing, so the window cannot be drawn smaller than the
    // clamp above allows.
    hints.min_width = kWindowMinWidth;
    hints.min_height = kWindowMinHeight;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);

    // The manager is filled before the view exists, so the page API and both message channels are
    // in place for the first load. The script goes into the top frame ahead of the page's own
    // scripts; embedded frames do not get it.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* api =
        webkit_user_script_new(core_.page_api_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, api);
    webkit_user_script_unref(api);
    // Two channels: commands go on to the core's handler, while shell requests such as titles and
    // dialogs are answered by this class.
    route(content, kCommandHandler, G_CALLBACK(on_message<&Desktop::on_command>));
    route(content, kShellHandler, G_CALLBACK(on_message<&Desktop::on_shell_request>));

    // The content manager can be set at construction only, hence g_object_new with the property.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    // The signal fires at several stages of a load, and again for a reload; on_loaded() sorts out
    // the repeats.
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       if (event == WEBKIT_LOAD_FINISHED) static_cast<Desktop*>(self)->on_loaded();
                     }),
                     this);
    // Just the page's process has died; the App and its jobs live in this one and go on. The
    // reload starts when the user has closed the error dialog, because show_error() waits for it.
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer self) {
                       static_cast<Desktop*>(self)->show_error("the page's process ended unexpectedly; it is reloaded");
                       webkit_web_view_reload(v);
                     }),
                     this);
    // The handler gets a plain pointer. It stays valid because link_ belongs to this object and
    // run() destroys the window, and the view with it, before returning.
    g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer link) {
                       static_cast<PageLink*>(link)->view = nullptr;
                     }),
                     link_.get());
    link_->view = view;
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view));
    // Clearing the pointer lets close(), on_second_instance() and the end of run() see that the
    // window is gone.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<Desktop*>(self)->window_ = nullptr;
                     }),
                     this);
  }

  // Each handler's messages go to one member; the answer is given later through the reply.
  template <void (Desktop::*Handle)(JSCValue*, WebKitScriptMessageReply*)>
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self) {
    (static_cast<Desktop*>(self)->*Handle)(value, reply);
    // Tells WebKit that the message is taken and that the reply will come through the reply
    // object, possibly after this handler has returned.
    return TRUE;
  }

  // The name is also the signal's detail, so a callback receives the messages of its own channel
  // and not those of the other.
  void route(WebKitUserContentManager* content, const char* name, GCallback callback) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content, name, nullptr);
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + name).c_str(), callback, this);
  }

  // The page stays on its own origin: links elsewhere and new windows are refused.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // FALSE leaves the decision to WebKit's default, here for responses; navigations are judged
    // below.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The closing slash matters: without it, an address whose host merely begins with app, such as
    // one on apple, would pass as the page's own.
    static const std::string kRoot = std::string(kPageScheme) + "://app/";
    if (uri.starts_with(kRoot) || uri.starts_with("blob:") || uri.starts_with("data:") || uri == "about:blank")
      return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Reloads finish loading too, so the flag keeps the page_loaded hook to a single run per window.
  void on_loaded() {
    if (loaded_once_) return;
    loaded_once_ = true;
    if (hooks_.page_loaded) hooks_.page_loaded(*this);
  }

  void on_command(JSCValue* value, WebKitScriptMessageReply* reply) {
    JSCContext* context = jsc_value_get_context(value);
    // Exceptions are switched off: bad JSON yields a discarded value, which is not an object and
    // is refused below. Refused calls are answered as well, so that the page is not left waiting.
    auto message = nlohmann::json::parse(message_text(value), nullptr, false);
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
      reply_later(reply, context, answer_text(false, core_.quote("the call is not a command")));
      return;
    }
    const std::string name = message["cmd"].get<std::string>();
    std::optional<nlohmann::json> args;
    // Absent and null args both reach the handler as nullopt. An object is passed on, and anything
    // else, such as an array, is refused.
    if (message.contains("args") && !message["args"].is_null()) {
      if (!message["args"].is_object()) {
        reply_later(reply, context, answer_text(false, core_.quote("the arguments are not a JSON object")));
        return;
      }
      args = std::move(message["args"]);
    }
    // The shared pointers do not add references of their own, so one is taken for each to release.
    // They are shared because the reply callback is a std::function, which must be copyable, and
    // the last copy to go drops them.
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    auto held = std::shared_ptr<WebKitScriptMessageReply>(reply, webkit_script_message_reply_unref);
    auto ctx = std::shared_ptr<JSCContext>(context, g_object_unref);
    // The handler may answer before it returns or later from another thread; reply_later brings
    // both cases to the GTK thread.
    const bool taken = handler_(name, std::move(args), [held, ctx](ipc::Answer answer) {
      reply_later(held.get(), ctx.get(), answer_text(answer.ok, answer.json));
    });
    // False means the name is no command and the callback stays unused, so this is the call's one
    // answer.
    if (!taken) reply_later(reply, context, answer_text(false, core_.command_not_found(name)));
  }

  void on_shell_request(JSCValue* value, WebKitScriptMessageReply* reply) {
    JSCContext* context = jsc_value_get_context(value);
    auto message = nlohmann::json::parse(message_text(value), nullptr, false);
    // A message that does not parse, or has no text under op, gives an empty op and ends in the
    // last branch as an unknown request.
    const std::string op = message.is_object() && message.contains("op") && message["op"].is_string()
                               ? message["op"].get<std::string>()
                               : std::string();
    // Used after op has matched, when message is known to be an object. A missing or non-text
    // member gives an empty string.
    auto text = [&](const char* key) {
      return message.contains(key) && message[key].is_string() ? message[key].get<std::string>() : std::string();
    };
    if (op == "title") {
      if (window_ != nullptr) gtk_window_set_title(window_, text("text").c_str());
      reply_later(reply, context, answer_text(true, "null"));
    } else if (op == "alert") {
      // The page goes on at once; the box closes itself when answered.
      message_box(text("text"), false, nullptr);
      reply_later(reply, context, answer_text(true, "null"));
    } else if (op == "confirm") {
      // The user may take any time to answer, so the reply and its context are held until then.
      // reply_later takes its own references, which is why these can be dropped straight after it.
      webkit_script_message_reply_ref(reply);
      g_object_ref(context);
      message_box(text("text"), true, [reply, context](bool ok) {
        reply_later(reply, context, answer_text(true, ok ? "true" : "false"));
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    } else if (op == "open" || op == "save") {
      webkit_script_message_reply_ref(reply);
      g_object_ref(context);
      // Missing or malformed options become an empty object, and the chooser opens with its
      // defaults.
      const nlohmann::json opts = message.contains("opts") && message["opts"].is_object() ? message["opts"]
                                                                                        : nlohmann::json::object();
      choose_path(op == "save", opts, [this, reply, context](std::optional<std::string> path) {
        // A chosen /tmp/a.csv is answered as {"ok":"/tmp/a.csv"} and a cancelled dialog as
        // {"ok":null}, so cancelling is not an error.
        reply_later(reply, context, answer_text(true, path ? core_.quote(*path) : "null"));
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    } else {
      reply_later(reply, context, answer_text(false, core_.quote("unknown shell request")));
    }
  }

  // Returns as soon as the box is shown; the answer comes through the response signal. Unlike
  // show_error(), it runs no nested loop.
  void message_box(const std::string& text, bool ask, std::function<void(bool)> answered) {
    GtkWidget* dialog = gtk_message_dialog_new(window_, GTK_DIALOG_DESTROY_WITH_PARENT,
                                               ask ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                               ask ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(kProductName).c_str());
    auto* heap = new std::function<void(bool)>(std::move(answered));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       std::unique_ptr<std::function<void(bool)>> fn(static_cast<std::function<void(bool)>*>(data));
                       // An alert passes no callback, so the function can be empty. For a
                       // question, anything but OK counts as no, including closing the box.
                       if (*fn) (*fn)(response == GTK_RESPONSE_OK);
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     heap);
    gtk_widget_show(dialog);
  }

  // opts: {title, directory, defaultPath, filters: [{name, extensions}]}, as the page sends them.
  void choose_path(bool save, const nlohmann::json& opts, std::function<void(std::optional<std::string>)> chosen) {
    const bool directory = opts.value("directory", false);
    const std::string title = opts.contains("title") && opts["title"].is_string() ? opts["title"].get<std::string>()
                                                                                  : std::string();
    // A save request wins over directory, so the folder chooser appears for open requests alone.
    const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
    // A native chooser is not owned by its parent window: this reference is ours, and the response
    // handler releases it.
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), window_, action, nullptr, nullptr);
    GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
    if (save) {
      gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
      if (opts.contains("defaultPath") && opts["defaultPath"].is_string()) {
        const std::string def = opts["defaultPath"].get<std::string>();
        // The name and the folder are set apart. "/home/me/report.csv" suggests report.csv in
        // /home/me, while a bare "report.csv" sets the name and leaves the folder to the chooser.
        char* base = g_path_get_basename(def.c_str());
        gtk_file_chooser_set_current_name(files, base);
        g_free(base);
        if (g_path_is_absolute(def.c_str())) {
          char* dir = g_path_get_dirname(def.c_str());
          gtk_file_chooser_set_current_folder(files, dir);
          g_free(dir);
        }
      }
    }
    if (opts.contains("filters") && opts["filters"].is_array()) {
      for (const auto& f : opts["filters"]) {
        // A malformed filter is left out and the others still apply.
        if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        if (f.contains("name") && f["name"].is_string())
          gtk_file_filter_set_name(filter, f["name"].get<std::string>().c_str());
        // "*" stands for any file, also one without an extension.
        for (const auto& ext : f["extensions"]) {
          if (!ext.is_string()) continue;
          const std::string e = ext.get<std::string>();
          // "csv" becomes the pattern "*.csv". "*" is kept bare, since "*.*" would hide names
          // without a dot.
          gtk_file_filter_add_pattern(filter, e == "*" ? "*" : ("*." + e).c_str());
        }
        gtk_file_chooser_add_filter(files, filter);
      }
    }
    auto* heap = new std::function<void(std::optional<std::string>)>(std::move(chosen));
    // The chooser owns the callback and deletes it when it is finalized, so the response handler
    // borrows the pointer and must not free it.
    g_object_set_data_full(G_OBJECT(chooser), "vl-chosen", heap,
                           [](gpointer data) { delete static_cast<std::function<void(std::optional<std::string>)>*>(data); });
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer) {
                       auto* fn = static_cast<std::function<void(std::optional<std::string>)>*>(
                           g_object_get_data(G_OBJECT(native), "vl-chosen"));
                       std::optional<std::string> path;
                       // Any other response, such as cancel, leaves path empty.
                       if (response == GTK_RESPONSE_ACCEPT) {
                         char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native));
                         if (name != nullptr) path = name;
                         g_free(name);
                       }
                       (*fn)(std::move(path));
                       // Has to follow the callback: dropping the last reference also deletes fn.
                       g_object_unref(native);
                     }),
                     nullptr);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  // Refers to the caller's DesktopCore, which stays in place until the module's entry returns.
  const DesktopCore& core_;
  DesktopHooks hooks_;
  std::shared_ptr<PageLink> link_;
  GtkApplication* gapp_ = nullptr;
  GtkWindow* window_ = nullptr;
  bool started_ = false;
  // Empty until start() has set up the App.
  CommandHandler handler_;
  bool loaded_once_ = false;
  // Set by fatal() and read at the end of run(); 0 means no fatal error.
  int exit_code_ = 0;
};

}  // namespace

}  // namespace vl::shell

extern "C" __attribute__((visibility("default"))) int vl_desktop_run(const vl::shell::DesktopLaunch* launch) {
  using namespace vl::shell;
  // The version is compared before the other members are read, because a record of another layout
  // may hold something else in their place.
  if (launch == nullptr || launch->abi != kDesktopModuleAbi || launch->core == nullptr || launch->args == nullptr ||
      launch->hooks == nullptr) {
    return kDesktopAbiMismatch;
  }
  // Unlike gtk_init, this reports a missing display instead of ending the process, which leaves
  // room for the hint about --serve.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "vellarn: cannot open a display; run `vellarn --serve` to use the program in a browser\n");
    return 1;
  }
  Desktop desktop(*launch->core, *launch->hooks);
  return desktop.run(*launch->args);
}
