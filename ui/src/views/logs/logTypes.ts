// A built-in query as log_templates lists it.

export interface LogTemplate {
  id: string;
  title: string;
  description: string;
  kind: string;
  query: string;
  live: boolean;
}
