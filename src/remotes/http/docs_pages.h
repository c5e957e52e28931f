#pragma once

#include <string>
#include <string_view>

// The two documentation pages; both read the OpenAPI document at `openapi_url` and load their
// scripts from the watchdog itself (`assets_url`), so they work without any internet access.
std::string swagger_ui_page(std::string_view title, std::string_view openapi_url, std::string_view assets_url);
std::string redoc_page(std::string_view title, std::string_view openapi_url, std::string_view assets_url);
