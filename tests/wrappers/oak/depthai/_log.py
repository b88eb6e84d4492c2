"""The call log: every call the code under test makes on a stand-in object, in order."""

# (object path, method name, positional arguments) per call.
calls = []
_enabled = [True]


def log_calls(enabled):
    """Switches the log on or off; long runs leave it off."""
    _enabled[0] = enabled


def logged(name, body):
    """A method that logs its call, then runs body(self, *args)."""
    def method(self, *args):
        if _enabled[0]:
            calls.append((self._path, name, args))
        return body(self, *args)
    method.__name__ = name
    return method


def unlogged(function):
    """Marks a method that tests call to script the device: it stays out of the log."""
    function.unlogged = True
    return function


def log_methods(cls):
    """Class decorator: every public method defined in the class body, and indexing, is
    logged."""
    for name, value in list(vars(cls).items()):
        public = not name.startswith("_") or name == "__getitem__"
        if (public and callable(value) and not isinstance(value, type)
                and not getattr(value, "unlogged", False)):
            setattr(cls, name, logged(name, value))
    return cls
