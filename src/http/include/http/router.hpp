#pragma once
// The route table: exact byte-for-byte path routes with their methods, one prefix
// mount and a fallback, wrapped in the two request layers.
#include "http/handler.hpp"

#include <initializer_list>
#include <string>
#include <vector>

namespace http {

class Router {
public:
    // An exact path served for the given methods; other methods get 405 with
    // `allow`. A route that serves GET serves HEAD with the GET handler.
    void route(std::string path, std::initializer_list<Verb> methods, std::string allow, Handler handler);
    void route(std::string path, std::initializer_list<Verb> methods, std::string allow, SyncHandler handler);
    // The mount: `prefix`, `prefix + "/"` and every path below `prefix + "/"`.
    // `options_headers` are added to the cross-origin layer's OPTIONS answer there.
    void mount(std::string prefix, Handler handler, Fields options_headers = {});
    // Every other path, any method.
    void fallback(Handler handler);
    void fallback(SyncHandler handler);

    // Dispatches one request through both layers. Always answers.
    boost::asio::awaitable<Response> operator()(Request& request) const;

private:
    // What answers a request: one of the two kinds of handler.
    struct Target {
        Handler handler;
        SyncHandler sync;
    };
    struct Route {
        std::string path;
        std::vector<Verb> methods;
        std::string allow;
        Target target;
    };
    Route const* find_route(std::string_view path) const;
    // The handler that answers request, or nullptr when the router answers it itself
    // (OPTIONS, 405, no fallback): then `own` holds that answer with the layers' headers.
    Target const* dispatch(Request& request, Response& own) const;
    // Both layers on the way out of a handler: the cross-origin headers, then the
    // frame headers.
    static void add_layer_headers(Response& response);
    bool in_mount(std::string_view path) const;

    std::vector<Route> routes_;
    std::string mount_prefix_;
    Target mount_handler_;
    Fields mount_options_headers_;
    Target fallback_;
};

} // namespace http
