"""The ``kavlith`` command's subcommands, one module each: ``register`` adds its subparser, whose
defaults name the options' dataclass and ``main``, which does the work with those options."""
