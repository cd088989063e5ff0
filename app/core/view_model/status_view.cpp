#include "app/core/view_model/status_view.hpp"
