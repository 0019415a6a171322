"""Model loader (placeholder until the model-loading module lands)."""
_model_instance = None
_config_instance = None
_config_dict_instance = None


def clear_model_cache():
    global _model_instance, _config_instance, _config_dict_instance
    _model_instance = None
    _config_instance = None
    _config_dict_instance = None
