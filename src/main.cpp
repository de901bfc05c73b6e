/*
 * The process exit status is whatever run_engine returns.
 */
#include "http/startup.hpp"

int main() { return fluxa::http::run_engine(); }
