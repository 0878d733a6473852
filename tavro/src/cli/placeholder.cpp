namespace tavro::cli {}
