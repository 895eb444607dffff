/*
 * Fills in the shell's configuration from the constants and the embedded assets. Two pairs of
 * values must agree: window.page with the path of the asset, and window.label with the privileged
 * label.
 */
#include "desktop/config.h"

#include "desktop/assets.h"

namespace corvale::desktop {

shell::ShellConfig app_config() {
    shell::ShellConfig config;
    config.product_name = k_product_name;
    config.identifier = k_identifier;
    config.version = k_version;
    shell::WindowSettings& window = config.window;
    window.label = k_main_window;
    window.title = "Corvale";
    window.page = "/index.html";
    window.width = 780;
    window.height = 620;
    window.min_width = 640;
    window.min_height = 480;
    window.icon_png = window_icon_png();
    // The bytes stay Brotli-compressed here; the type given is that of the page once unpacked.
    config.assets.push_back({"/index.html", "text/html; charset=utf-8", index_html_brotli()});
    config.privileged_labels.emplace_back(k_main_window);
    return config;
}

}  // namespace corvale::desktop
