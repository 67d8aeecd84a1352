#pragma once
// The router: the route table with its 405 branch and the two request layers
// around it, over the shared application state.
#include "app/app_state.hpp"
#include "http/handler.hpp"

#include <memory>

namespace server {

http::Handler build_router(std::shared_ptr<app::AppState const> state);

} // namespace server
