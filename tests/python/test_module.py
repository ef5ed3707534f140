import vantrel_scheduler_ext


def test_module_imports():
    assert vantrel_scheduler_ext.__name__ == "vantrel_scheduler_ext"
