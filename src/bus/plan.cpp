// Filled in by the bus client change.
