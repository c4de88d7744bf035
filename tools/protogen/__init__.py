"""Protocol schema tools: the schema model and its emitters."""
