import sys

from quenza.command.cli import main

sys.exit(main())
