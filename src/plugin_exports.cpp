// Anchor of the plugin shared object: its exported entry points live in the plugin's
// library and are kept by the link; this file only makes the module's own object.
