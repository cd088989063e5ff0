#include "app/core/view_model/rule_rows.hpp"
