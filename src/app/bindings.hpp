// Exposes the service's operations to the page.
#pragma once

#include "app/app.hpp"
#include "bridge/binding_table.hpp"

namespace app {

// Binds every operation of `app` under its own name; `app` must outlive the table.
void bindOperations(bridge::BindingTable& table, App& app);

}  // namespace app
