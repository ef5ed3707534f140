import vantrel_scheduler_ext

print("imported", vantrel_scheduler_ext.__name__)
