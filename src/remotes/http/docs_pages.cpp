/*
 * Builds the two API documentation pages as complete HTML strings. Each function fills one fixed
 * template by position: {0} is the title, {1} the address of the OpenAPI document and {2} the base
 * of the asset addresses, so the argument order matters. Nothing is fetched or kept here; the
 * browser loads the scripts and the document afterwards.
 */
#include "remotes/http/docs_pages.h"

#include <fmt/format.h>

std::string swagger_ui_page(std::string_view title, std::string_view openapi_url, std::string_view assets_url)
{
    // No validator badge: it would ask a server on the internet.
    return fmt::format(R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{0} - Swagger UI</title>
<link rel="stylesheet" href="{2}/swagger-ui.css">
<link rel="icon" type="image/png" href="{2}/favicon-32x32.png">
</head>
<body>
<div id="swagger-ui"></div>
<script src="{2}/swagger-ui-bundle.js"></script>
<script>
window.ui = SwaggerUIBundle({{
  url: "{1}",
  dom_id: "#swagger-ui",
  layout: "BaseLayout",
  deepLinking: true,
  validatorUrl: null,
  presets: [SwaggerUIBundle.presets.apis, SwaggerUIBundle.SwaggerUIStandalonePreset],
}});
</script>
</body>
</html>
)",
                       title, openapi_url, assets_url);
}

std::string redoc_page(std::string_view title, std::string_view openapi_url, std::string_view assets_url)
{
    // Doubled braces are fmt's escape: "body {{ margin: 0;" comes out with one brace, while a
    // single one would be read as a placeholder.
    return fmt::format(R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{0} - ReDoc</title>
<style>body {{ margin: 0; padding: 0; }}</style>
</head>
<body>
<redoc spec-url="{1}"></redoc>
<script src="{2}/redoc.standalone.js"></script>
</body>
</html>
)",
                       title, openapi_url, assets_url);
}
