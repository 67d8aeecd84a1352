/*
 * Picks what answers a request and wraps the answer in both layers. The call operator hands the
 * request to dispatch, which either returns a target to run or fills in a finished answer, layers
 * included; a target's response gets its layer headers afterwards. An exact route wins over the
 * mount, and the mount over the fallback. Targets are pointers into this object, so registration
 * must be over before requests are dispatched.
 */
#include "http/router.hpp"

#include "http/layers.hpp"

#include <algorithm>

namespace http {

void Router::route(std::string path, std::initializer_list<Verb> methods, std::string allow, Handler handler) {
    // The Target member left empty tells the call operator which kind of handler to run.
    routes_.push_back({std::move(path), std::vector<Verb>(methods), std::move(allow), Target{std::move(handler), {}}});
}

void Router::route(std::string path, std::initializer_list<Verb> methods, std::string allow, SyncHandler handler) {
    routes_.push_back({std::move(path), std::vector<Verb>(methods), std::move(allow), Target{{}, std::move(handler)}});
}

void Router::mount(std::string prefix, Handler handler, Fields options_headers) {
    // There is one mount: a second call replaces the first.
    mount_prefix_ = std::move(prefix);
    mount_handler_ = Target{std::move(handler), {}};
    mount_options_headers_ = std::move(options_headers);
}

void Router::fallback(Handler handler) { fallback_ = Target{std::move(handler), {}}; }

void Router::fallback(SyncHandler handler) { fallback_ = Target{{}, std::move(handler)}; }

Router::Route const* Router::find_route(std::string_view path) const {
    // Scans in registration order, so of two routes with the same path the first answers, even for
    // a method only the second lists.
    for (auto const& r : routes_)
        if (r.path == path) return &r;
    return nullptr;
}

bool Router::in_mount(std::string_view path) const {
    if (mount_prefix_.empty() || !path.starts_with(mount_prefix_)) return false;
    auto rest = path.substr(mount_prefix_.size());
    // With the prefix "/dav", "/dav" leaves nothing and "/dav/a" leaves "/a", so both match;
    // "/davx" leaves "x" and does not.
    return rest.empty() || rest.front() == '/';
}

Router::Target const* Router::dispatch(Request& request, Response& own) const {
    auto path = request.path();
    Route const* route = find_route(path);
    // A route inside the mount hides it for that path: a method the route lacks gets 405, not the
    // mount's handler.
    bool mounted = !route && in_mount(path);

    if (request.method() == Verb::options) {
        // The cross-origin layer answers OPTIONS itself; the route's Allow is still added.
        own = cors_preflight();
        if (route && own.headers.find(bhttp::field::allow) == own.headers.end())
            own.headers.set(bhttp::field::allow, route->allow);
        if (mounted)
            for (auto const& f : mount_options_headers_) own.headers.insert(f.name_string(), f.value());
        // Only the frame headers are added: cors_preflight has set the cross-origin ones, and
        // add_layer_headers would insert a second Vary line.
        add_frame_headers(own);
        return nullptr;
    }
    if (route) {
        Verb m = request.method();
        bool served = std::find(route->methods.begin(), route->methods.end(), m) != route->methods.end() ||
                      (m == Verb::head &&
                       std::find(route->methods.begin(), route->methods.end(), Verb::get) != route->methods.end());
        if (served) return &route->target;
        own = Response(Status::method_not_allowed);
        own.body = std::string();
        if (own.headers.find(bhttp::field::allow) == own.headers.end()) own.headers.set(bhttp::field::allow, route->allow);
    } else if (mounted) {
        return &mount_handler_;
    } else if (fallback_.handler || fallback_.sync) {
        return &fallback_;
    } else {
        own = plain_text(Status::not_found, "Not found");
    }
    add_layer_headers(own);
    return nullptr;
}

void Router::add_layer_headers(Response& response) {
    // A prepared head carries both layers' headers already (PreparedHead adds them
    // with these same functions): it goes out as it is.
    if (response.prepared) return;
    add_cors_headers(response);
    add_frame_headers(response);
}

boost::asio::awaitable<Response> Router::operator()(Request& request) const {
    // Only the handler call waits; everything else is done in plain functions, which
    // keeps this coroutine's frame small.
    Response response;
    if (Target const* target = dispatch(request, response)) {
        if (target->sync) response = target->sync(request);
        else response = co_await target->handler(request);
        add_layer_headers(response);
    }
    co_return response;
}

} // namespace http
